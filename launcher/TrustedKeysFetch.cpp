// The keys document of a launcher built with root keys: fetched beside the settings document,
// accepted against the roots, kept per user.
#include <chrono>

#include "Limits.h"
#include "MainForm.h"
#include "Platform.h"
#include "http/HttpError.h"
#include "record/DiagnosticRecord.h"
#include "sign/KeysChain.h"
#include "sign/SignedRelease.h"

namespace kestrune {

namespace {

constexpr std::int64_t kKeysSignaturesBody = 16 * 1024;

// "http://h/pts/Settings.xml" and 0 give "http://h/pts/keys.xml"; 7 gives ".../pts/keys/7.xml".
std::string KeysUrl(const std::string& settingsUrl, std::uint64_t serial) {
  const std::string folder = settingsUrl.substr(0, settingsUrl.rfind('/') + 1);
  return folder + (serial == 0 ? "keys.xml" : "keys/" + std::to_string(serial) + ".xml");
}

std::string KeptPath() {
  return platform::UserKeyFolder(kSettingsKeyPath) + "/keys.xml";
}

std::optional<SignedKeys> ReadKept() {
  try {
    const std::string path = KeptPath();
    if (platform::GetPathKind(path) == platform::PathKind::Missing) return std::nullopt;
    return SignedKeys{platform::ReadFileContents(path, kKeysDocumentBody),
                      platform::ReadFileContents(path + ".minisig", kKeysSignaturesBody)};
  } catch (const std::exception& e) {
    // Without it the build's roots are trusted, as on a first start.
    record::Write(record::Kind::Step, std::string("the kept keys document: ") + e.what());
    return std::nullopt;
  }
}

// The signatures first: a start killed between the two keeps a pair that does not verify, and
// the next walks from the build's roots instead.
void Keep(const SignedKeys& file) {
  try {
    const std::string path = KeptPath();
    platform::ReplaceFileContents(path + ".minisig", file.signatures);
    platform::ReplaceFileContents(path, file.document);
  } catch (const std::exception& e) {
    record::Write(record::Kind::Failure,
                  std::string("the keys document could not be kept: ") + e.what());
  }
}

}  // namespace

TrustedKeys TFormUpdater::FetchTrustedKeys(const std::string& settingsUrl) {
  const FetchKeys fetch = [&](std::uint64_t serial) {
    const std::string url = KeysUrl(settingsUrl, serial);
    SignedKeys file;
    std::string fetching = url;
    try {
      file.document = GetBytes(*http, fetching, kKeysDocumentBody);
      fetching += ".minisig";
      file.signatures = GetBytes(*http, fetching, kKeysSignaturesBody);
    } catch (const HttpError& e) {
      // Said of the settings document otherwise; the host is judged by it as for that one.
      throw HttpError(e.kind(), std::string(e.what()) + " (" + record::UrlForRecord(fetching) + ")",
                      e.status(), e.body(), e.socketError(), e.retryAfter());
    }
    return file;
  };
  const std::optional<SignedKeys> kept = ReadKept();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  AcceptedKeys accepted = UpdateKeys(*roots, kept, fetch, now);
  if (!kept || kept->document != accepted.file.document ||
      kept->signatures != accepted.file.signatures) {
    Keep(accepted.file);
  }
  return TrustedKeys(std::move(accepted.keys.signingKeys));
}

}  // namespace kestrune

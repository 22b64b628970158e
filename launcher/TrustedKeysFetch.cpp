// The keys document of a launcher built with root keys: fetched beside the settings document,
// accepted against the roots, kept per user.
#include <algorithm>
#include <chrono>

#include "Limits.h"
#include "MainForm.h"
#include "Platform.h"
#include "hash/Sha256.h"
#include "http/HttpError.h"
#include "record/DiagnosticRecord.h"
#include "sign/KeysChain.h"
#include "sign/SignedRelease.h"

namespace kestrune {

namespace {

// "http://h/pts/Settings.xml" and 0 give "http://h/pts/keys.xml"; 7 gives ".../pts/keys/7.xml".
std::string KeysUrl(const std::string& settingsUrl, std::uint64_t serial) {
  const std::string folder = settingsUrl.substr(0, settingsUrl.rfind('/') + 1);
  return folder + (serial == 0 ? "keys.xml" : "keys/" + std::to_string(serial) + ".xml");
}

// One file for each set of build roots: a launcher built with other roots (a test build, another
// game's) neither takes nor overwrites what this one accepted.
std::string KeptPath(const BuiltInRoots& roots) {
  std::string built = std::to_string(roots.threshold);
  for (const std::string& root : roots.roots) built += "," + root;
  return platform::UserKeyFolder(kSettingsKeyPath) + "/keys-" + Sha256Hex(built).substr(0, 16) +
         ".xml";
}

std::optional<std::string> ReadKept(const std::string& path) {
  try {
    if (platform::GetPathKind(path) == platform::PathKind::Missing) return std::nullopt;
    return platform::ReadFileContents(path, limits::kKeysDocumentBody);
  } catch (const std::exception& e) {
    // Without it the build's roots are trusted, as on a first start.
    record::Write(record::Kind::Step, std::string("the kept keys document: ") + e.what());
    return std::nullopt;
  }
}

std::uint64_t SerialOf(const std::optional<std::string>& document) {
  try {
    return document ? ParseKeysDocument(*document).serial : 0;
  } catch (const KeysRefused&) {
    return 0;
  }
}

// Unless another start kept a newer one meanwhile.
void Keep(const std::string& path, const AcceptedKeys& accepted) {
  try {
    if (SerialOf(ReadKept(path)) > accepted.keys.serial) return;
    platform::ReplaceFileContents(path, accepted.file.document);
  } catch (const std::exception& e) {
    record::Write(record::Kind::Failure,
                  std::string("the keys document could not be kept: ") + e.what());
  }
}

}  // namespace

TrustedKeys TFormUpdater::FetchTrustedKeys(const std::string& settingsUrl) {
  // However many documents a walk fetches, the settings keep their one deadline.
  const auto bound = [this] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        settingsDeadline - std::chrono::steady_clock::now());
    http->Deadline = std::max(left, std::chrono::milliseconds(1));
  };
  const FetchKeys fetch = [&](std::uint64_t serial) {
    const std::string url = KeysUrl(settingsUrl, serial);
    SignedKeys file;
    std::string fetching = url;
    try {
      bound();
      file.document = GetBytes(*http, fetching, limits::kKeysDocumentBody);
      fetching += ".minisig";
      bound();
      file.signatures = GetBytes(*http, fetching, limits::kKeysSignaturesBody);
    } catch (const HttpError& e) {
      // Said of the settings document otherwise; the host is judged by it as for that one.
      throw HttpError(e.kind(), std::string(e.what()) + " (" + record::UrlForRecord(fetching) + ")",
                      e.status(), e.body(), e.socketError(), e.retryAfter());
    }
    return file;
  };
  const std::string path = KeptPath(*roots);
  const std::optional<std::string> kept = ReadKept(path);
  AcceptedKeys accepted = UpdateKeys(*roots, kept, fetch, UnixSecondsNow());
  if (kept != accepted.file.document) Keep(path, accepted);
  bound();
  return TrustedKeys(std::move(accepted.keys.signingKeys));
}

}  // namespace kestrune

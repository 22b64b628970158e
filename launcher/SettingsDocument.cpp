#include "SettingsDocument.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "Limits.h"
#include "MainForm.h"
#include "http/DownloadPool.h"
#include "http/HttpError.h"
#include "http/RateText.h"
#include "http/RetryPause.h"
#include "record/DiagnosticRecord.h"
#include "sign/SignedRelease.h"
#include "xml/LineEnds.h"
#include "xml/XmlDocument.h"

#ifndef KESTRUNE_DEFAULT_SETTINGS_HOSTS
#error "the build defines the settings host"
#endif

namespace kestrune {

std::vector<std::string> SettingsHosts(std::string_view list) {
  std::vector<std::string> hosts;
  while (!list.empty()) {
    const std::size_t comma = std::min(list.find(','), list.size());
    std::string_view host = list.substr(0, comma);
    list.remove_prefix(std::min(comma + 1, list.size()));
    while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
    if (!host.empty()) hosts.emplace_back(host);
  }
  return hosts;
}

std::vector<std::string> SettingsUrls() {
  const char* list = std::getenv("KESTRUNE_SETTINGS_HOST");
  std::vector<std::string> hosts = SettingsHosts(list != nullptr ? list : "");
  if (hosts.empty()) hosts = SettingsHosts(KESTRUNE_DEFAULT_SETTINGS_HOSTS);
  std::vector<std::string> urls;
  for (const std::string& host : hosts) urls.push_back("http://" + host + "/pts/Settings.xml");
  return urls;
}

namespace {

// Whether another settings host may do better: not after an answer every host would give
// alike (a 4xx, a document that does not read, a key of this launcher's that is no key).
bool WorthAnotherHost(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    // A busy host (429) may be alone in its load; any other 4xx every host would give alike.
    return e.kind() != HttpError::Kind::Protocol || e.status() < 0 || e.status() >= 500 ||
           e.status() == 429;
  } catch (const ReleaseRefused& e) {
    return e.kind() != ReleaseRefused::Kind::BadKey;
  } catch (const KeysRefused&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

void TFormUpdater::LoadSettings() {
  http = std::make_unique<HttpClient>();
  http->MaxBodySize = limits::kSettingsBody;
  const std::vector<std::string> urls = SettingsUrls();
  // One deadline for all the hosts and every wait for a busy one: the window must not wait longer.
  const auto deadline = std::chrono::steady_clock::now() + limits::kSettingsDeadline;
  std::mt19937_64 random{std::random_device{}()};
  for (int retries = 0;; ++retries) {
    const std::exception_ptr failure = TrySettingsHosts(urls, deadline);
    if (!failure) return;
    const std::optional<std::chrono::milliseconds> pause =
        http::PauseToAskAgain(failure, retries, random);
    if (!pause || std::chrono::steady_clock::now() + *pause >= deadline) break;
    record::Write(record::Kind::Step, "the settings document: asked again after " +
                                          std::to_string(pause->count()) + " ms");
    std::this_thread::sleep_for(*pause);
  }
  view_.ShowMessage(kSettingsErrorMessage);
}

std::exception_ptr TFormUpdater::TrySettingsHosts(const std::vector<std::string>& urls,
                                                  std::chrono::steady_clock::time_point deadline) {
  if (urls.empty()) {
    record::Write(record::Kind::Failure, "the settings document: no settings host is known");
    return std::make_exception_ptr(std::runtime_error("no settings host"));
  }
  std::exception_ptr failure;
  settingsDeadline = deadline;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    http->Deadline = std::max(left, std::chrono::milliseconds(1));
    // A host that says nothing must not spend the deadline of those after it.
    http->FirstAnswerBound =
        i + 1 < urls.size() ? limits::kFirstAnswerBound : std::chrono::milliseconds(0);
    try {
      ReadSettings(FetchSettings(urls[i]));
      RecordSettings();
      http->FirstAnswerBound = {};
      return nullptr;
    } catch (...) {
      failure = std::current_exception();
      const bool next = i + 1 < urls.size() && WorthAnotherHost(failure) &&
                        std::chrono::steady_clock::now() < deadline;
      record::Write(next ? record::Kind::Step : record::Kind::Failure,
                    "the settings document " + record::UrlForRecord(urls[i]) + ": " +
                        record::Reason(failure) + (next ? "; the next host is tried" : ""));
      if (!next) break;
    }
  }
  http->FirstAnswerBound = {};
  return failure;
}

std::string TFormUpdater::FetchSettings(const std::string& url) {
  if (!trustedKeys) return http->GetText(url);
  if (roots) trustedKeys = FetchTrustedKeys(url);
  // Nothing of it is read before its signature, its age and its serial have passed: a signed
  // document is taken from whichever host serves it.
  SignedText signedText = GetSignedDocument(*http, url, limits::kSettingsBody, *trustedKeys);
  CheckSignatureAge(signedText.stamp, std::chrono::system_clock::now(), maxSignatureAgeDays);
  AcceptRelease(signedText.stamp, AcceptSerial(signedText.stamp.serial));
  return std::move(signedText.text);
}

void TFormUpdater::ReadSettings(const std::string& text) {
  XmlDocument document;
  // The text goes to the reader as it is: the 8-bit code page of this platform is UTF-8.
  document.Parse(NormalizeLineEnds(text));
  const XmlElement root = document.Root();
  // Each value is stored as soon as it is read, so a failure keeps those before it.
  version = root.FindElement("version").ValueInteger();
  patchlist = root.FindElement("patchlistURL").ValueText();
  criticalPatchlist = root.FindElement("criticalPatchlistURL").ValueText();
  patchListFolder = root.ChildText("patchListFolder", "");
  updaterURL = root.FindElement("updaterURL").ValueText();
  // Read with the URL, so that a later value that fails never leaves the URL without the
  // digest the new launcher must match.
  if (const XmlElement digest = root.FindElement("updaterSHA256")) {
    updaterSHA256 = digest.ValueText();
  }
  criticalVersion = root.FindElement("criticalVersion").ValueInteger();
  autoStartClient = root.FindElement("autoStartClient").ValueBool();
  doubleRunCheck = root.FindElement("doubleRunCheck").ValueBool();
  closeUpdaterAfterStartinGame = root.FindElement("closeUpdaterAfterStartinGame").ValueBool();
  // Optional and read last: launchers before it ignore it, and a value this one cannot read
  // keeps the build's number rather than fail a document they all accept.
  if (const XmlElement transfers = root.FindElement("parallelDownloads")) {
    try {
      parallelDownloads = std::clamp(transfers.ValueInteger(), 1, DownloadPool::kMaxConnections);
    } catch (const XmlError&) {
    }
  }
  ReadMirrors(root);
  patchlistDigest = ReadListDigest(root.FindElement("patchlistURL"));
  criticalPatchlistDigest = ReadListDigest(root.FindElement("criticalPatchlistURL"));
  if (const XmlElement rate = root.FindElement("maxRate")) {
    try {
      defaultMaxRate = http::ParseRate(rate.ValueText());
    } catch (const std::invalid_argument&) {
    }
  }
  ReadPreload(root);
}

void TFormUpdater::ReadPreload(const XmlElement& root) {
  const XmlElement list = root.FindElement("preloadPatchlistURL");
  const XmlElement folder = root.FindElement("preloadPatchListFolder");
  // Half an announcement is none: its files would be fetched from nowhere.
  if (list && folder) {
    preloadPatchlist = list.ValueText();
    preloadPatchListFolder = folder.ValueText();
  }
  if (const XmlElement fallback = root.FindElement("fileByFileWhenShort")) {
    try {
      fileByFileWhenShort = fallback.ValueBool();
    } catch (const XmlError&) {
    }
  }
}

std::optional<ListDigest> TFormUpdater::ReadListDigest(const XmlElement& url) {
  std::string sha256 = url.Attribute("sha256");
  const std::string size = url.Attribute("size");
  const bool hex = sha256.size() == 64 && std::all_of(sha256.begin(), sha256.end(), [](char c) {
                     return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                   });
  std::int64_t bytes = 0;
  const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), bytes);
  if (!hex || ec != std::errc() || end != size.data() + size.size() || bytes <= 0 ||
      bytes > limits::kPatchListBody) {
    return std::nullopt;
  }
  std::transform(sha256.begin(), sha256.end(), sha256.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return ListDigest{std::move(sha256), bytes};
}

void TFormUpdater::ReadMirrors(const XmlElement& root) {
  const XmlElement list = root.FindElement("mirrors");
  if (!list) return;
  std::vector<XmlElement> found;
  list.Children("mirror", found);
  for (const XmlElement& mirror : found) {
    if (mirrors.size() == limits::kMaxMirrors) break;
    // One without a folder is no place to fetch from; a launcher that knows it tells nobody.
    std::string folder = mirror.Attribute("folder");
    if (!folder.empty()) mirrors.push_back({std::move(folder), mirror.Attribute("lists")});
  }
}

std::string TFormUpdater::MirrorsForRecord() const {
  std::string text;
  for (const Mirror& mirror : mirrors) {
    text += (text.empty() ? " (mirrors " : ", ") + record::UrlForRecord(mirror.folder);
  }
  return text.empty() ? text : text + ")";
}

void TFormUpdater::RecordSettings() const {
  record::Write(record::Kind::Check,
                "settings: version " + std::to_string(version) + " (this launcher " +
                    std::to_string(currentUpdaterVersion) + "), patch lists " +
                    record::UrlForRecord(criticalPatchlist) + " and " +
                    record::UrlForRecord(patchlist) + ", files from " +
                    record::UrlForRecord(patchListFolder) + MirrorsForRecord() + ", launcher " +
                    record::UrlForRecord(updaterURL) + (trustedKeys ? ", signed" : ", unsigned") +
                    (preloadPatchlist.empty()
                         ? std::string()
                         : ", pre-load " + record::UrlForRecord(preloadPatchlist) +
                               " with files from " + record::UrlForRecord(preloadPatchListFolder)));
}

}  // namespace kestrune

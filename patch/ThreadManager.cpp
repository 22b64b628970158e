#include "ThreadManager.h"

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>

#include "FolderScan.h"
#include "GameFolder.h"
#include "KeptList.h"
#include "Limits.h"
#include "PatchEntry.h"
#include "PatchNames.h"
#include "Platform.h"
#include "ScanCache.h"
#include "hash/Sha256.h"
#include "http/BodyText.h"
#include "http/HttpClient.h"
#include "http/HttpError.h"
#include "http/RetryPause.h"
#include "record/DiagnosticRecord.h"
#include "sign/SignedRelease.h"
#include "xml/XmlDocument.h"

namespace kestrune {

namespace {

// A list that one place failed to serve may come from the next: any answer or silence of a
// server, a stale copy, a bad signature; not a launcher key that accepts nothing.
bool WorthAnotherPlace(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    return e.kind() != HttpError::Kind::StreamWrite;
  } catch (const ReleaseRefused& e) {
    return e.kind() != ReleaseRefused::Kind::BadKey;
  } catch (...) {
    return false;
  }
}

// A cache that cannot be written only costs the next scan its reads.
void SaveScanCache(const ScanCache& cache, const std::string& cacheFile,
                   const std::string& folder) {
  if (cacheFile.empty() || cache.Unchanged()) return;
  try {
    cache.Save(cacheFile, folder);
  } catch (const platform::SystemError&) {
  }
}

// The SHA-256 of the file at `path`; none when it cannot be read now (the full file serves).
std::optional<Sha256Digest> SumSha256(const std::string& path) {
  try {
    platform::File file = platform::File::OpenRead(path, platform::File::Share::ReadWrite);
    Sha256 sha256;
    std::vector<std::uint8_t> buffer(1 << 20);
    for (std::size_t n; (n = file.Read(buffer.data(), buffer.size())) > 0;) {
      sha256.Update(buffer.data(), n);
    }
    return Sha256Digest::FromHex(sha256.HexDigest());
  } catch (const platform::SystemError&) {
    return std::nullopt;
  }
}

}  // namespace

void ThreadForDownLoad::Execute() {
  if (!preload) Synchronize([this] { launcher.ApplyBusyLayout(); });

  // One run per game folder: two would race on the same temporary names. Held to the end of
  // the body; the system drops it if the process dies.
  const platform::FileLock lock =
      platform::FileLock::Acquire(PathIn(platform::CurrentDirectory(), std::string(kLockFileName)),
                                  limits::kGameFolderLockWait);
  if (lock.isLocked()) {
    auto http = std::make_unique<HttpClient>();
    http->WorkBegin = [this](HttpClient&, HttpClient::WorkMode, std::int64_t total) {
      HttpWorkBegin(total);
    };
    http->Work = [this](HttpClient&, HttpClient::WorkMode, std::int64_t count) { HttpWork(count); };
    http->WorkEnd = [this](HttpClient&, HttpClient::WorkMode) { HttpWorkEnd(); };
    const int connections =
        launcher.settings().parallelDownloads.value_or(DownloadPool::kDefaultConnections);
    auto pool = std::make_unique<DownloadPool>(connections);
    http->SetMaxRate(launcher.MaxRate());
    pool->SetMaxRate(launcher.MaxRate());
    // Declared after both: it is detached before they go, also on an error. A Cancel during
    // the scan already ends the pool's run before it starts.
    const Connection connection(*this, [&http, &pool] {
      http->Disconnect();
      pool->Disconnect();
    });

    try {
      if (FinishCommitLeft(platform::CurrentDirectory()) && LoadAndScan(*http)) DownloadAll(*pool);
    } catch (...) {
      record::Write(record::Kind::Outcome,
                    "the patch run ended early: " + record::Reason(std::current_exception()));
      throw;
    }
  } else if (preload) {
    record::Write(record::Kind::Step, "pre-load: another launcher is updating this game folder");
  } else {
    // Another run holds the folder: nothing fetched, nothing touched, and no success.
    record::Write(record::Kind::Failure, "another launcher is updating this game folder");
    launcher.setStatus(msgError);
    RefreshStatusLabel();
  }

  if (preload) return;
  try {
    Synchronize([this] { launcher.ApplyIdleLayout(); });
    ResetBars();
    ListWithUpdate.clear();
    listF.clear();
  } catch (...) {
    SetStatus(PatchMessage::TailError);
    ShowStatusText();
    ResetBars();
    ListWithUpdate.clear();
    listF.clear();
  }
}

void ThreadForDownLoad::EndOfWork() {
  if (preload) return;
  // Again, for a body that ended by an error before its own tail.
  launcher.ApplyIdleLayout();
  if (upToDate_) launcher.GameUpToDate();
}

bool ThreadForDownLoad::LoadAndScan(HttpClient& http) {
  ResetTotalBar();
  ListWithUpdate.clear();
  listF.clear();
  try {
    LoadPatchList(http);
  } catch (const XmlError& e) {
    // Only the entry-reading block raises XmlError here: fetch and parse errors end the run
    // inside LoadPatchList's own rethrow.
    record::Write(record::Kind::Failure, "the patch list " + record::UrlForRecord(PatchListUrl()) +
                                             ": an entry cannot be read: " + e.what());
    SetStatus(PatchMessage::PatchListError);
    const std::string text = status;
    if (!preload) Synchronize([this, text] { launcher.ShowMessage(text); });
    return false;
  }

  totalprogressV = listF.empty() ? 0.0 : static_cast<double>(kBarWidth) / listF.size();
  SetStatus(PatchMessage::Scan);
  ShowStatusText();

  // Read once for the whole stage; every name is reached from the folder opened here.
  const std::string folder = platform::CurrentDirectory();
  stage_.emplace(folder);
  stagedLines_.clear();
  const std::vector<LocalFile> local = ScanFiles(folder);
  ChooseDeltas(folder, local);
  FlushTotalBar();
  const std::size_t deltas = deltaOf_.size();
  record::Write(record::Kind::Step,
                std::string(preload ? "pre-load scan: " : "scan: ") + std::to_string(listF.size()) +
                    " files listed, " +
                    std::to_string(ListWithUpdate.size() + stagedLines_.size()) +
                    " missing or different, " + std::to_string(stagedLines_.size()) +
                    " of them staged already, " + std::to_string(deltas) + " to come by delta" +
                    (TerminationRequested() ? " (cancelled)" : ""));
  if (!TerminationRequested()) PruneStage();
  return true;
}

std::vector<ThreadForDownLoad::LocalFile> ThreadForDownLoad::ScanFiles(const std::string& folder) {
  std::string cacheFile;
  ScanCache cache;
  if (!scanCacheFolder.empty()) {
    cacheFile = ScanCache::FileFor(scanCacheFolder, folder);
    cache = ScanCache::Load(cacheFile, folder);
  }
  std::size_t line = 0;
  std::vector<LocalFile> local;
  try {
    // This thread sums too (what no other has begun): one thread per core in all.
    const unsigned cores = FolderScan::DefaultThreads();
    FolderScan scan(folder, listF, verifyFiles ? nullptr : &cache, cores - 1, 256 * cores);
    for (; line < listF.size(); ++line) {
      const std::string_view name = listF.Name(line);
      if (TerminationRequested()) {
        scan.Stop();
        cache.Keep(name);
        continue;
      }
      ScanOutcome outcome = scan.Take(line);
      if (outcome.record) cache.Remember(name, *outcome.record);
      // A missing file, a folder in its place, or one not examined (an unsafe name, a link
      // on the way: the download refuses it) is queued; a file that differs unless read-only.
      if (outcome.kind == ScanOutcome::Kind::Absent ||
          (outcome.crc != listF.Original(line) && !outcome.readOnly)) {
        if (stage_->Holds(listF.Entry(line))) {
          // Checked when it was staged, and unchanged since: only to be installed.
          stagedLines_.push_back(line);
          StepTotalBar();
          continue;
        }
        if (outcome.kind == ScanOutcome::Kind::File && listF.HasDeltas(line)) {
          local.push_back({ListWithUpdate.size(), std::move(outcome.crc), outcome.sha256});
        }
        ListWithUpdate.push_back(line);
      }
      StepTotalBar();
    }
  } catch (...) {
    // What was summed stays true, whatever ended the scan.
    for (; line < listF.size(); ++line) cache.Keep(listF.Name(line));
    SaveScanCache(cache, cacheFile, folder);
    throw;
  }
  SaveScanCache(cache, cacheFile, folder);
  return local;
}

void ThreadForDownLoad::ChooseDeltas(const std::string& folder,
                                     const std::vector<LocalFile>& local) {
  deltaOf_.clear();
  for (const LocalFile& file : local) {
    if (TerminationRequested()) return;
    const PatchEntry entry = ListWithUpdate[file.id];
    if (entry.malformed || !IsSafePatchName(entry.filename)) continue;
    if (!AnyRouteFrom(entry, file.crc)) continue;
    // The CRC-32 alone is easily matched on purpose: the SHA-256 decides.
    std::optional<Sha256Digest> sha256 = file.sha256;
    if (!sha256) sha256 = SumSha256(PathIn(folder, entry.filename));
    if (!sha256) continue;
    if (std::optional<DeltaRoute> route = ChooseRoute(entry, file.crc, sha256->Hex())) {
      deltaOf_.emplace_back(file.id, std::move(*route));
    }
  }
}

const std::string& ThreadForDownLoad::PatchListUrl() const {
  const LauncherSettings& settings = launcher.settings();
  if (preload) return settings.preloadPatchlist;
  return critical ? settings.criticalPatchlist : settings.patchlist;
}

void ThreadForDownLoad::LoadPatchList(HttpClient& http) {
  try {
    FetchPatchList(http);
  } catch (const XmlError&) {
    throw;  // the caller's, with the entry that failed
  } catch (...) {
    if (TerminationRequested()) {
      record::Write(record::Kind::Step, "the patch list: cancelled");
    } else if (PatchListUrl().empty()) {
      // The settings' own failure said why; this is only its consequence.
      record::Write(record::Kind::Step, "no patch list: the settings named none");
    } else {
      record::Write(record::Kind::Failure, "the patch list " +
                                               record::UrlForRecord(PatchListUrl()) + ": " +
                                               record::Reason(std::current_exception()));
    }
    throw;
  }
}

std::vector<std::string> ThreadForDownLoad::PatchListUrls() const {
  std::vector<std::string> urls{PatchListUrl()};
  const std::string name = UrlFileName(PatchListUrl());
  // A pre-load has its own place: the mirrors hold the current release.
  if (name.empty() || preload) return urls;
  for (const Mirror& mirror : launcher.settings().mirrors) {
    if (!mirror.lists.empty()) urls.push_back(mirror.lists + name);
  }
  return urls;
}

const std::optional<ListDigest>& ThreadForDownLoad::RunListDigest() const {
  static const std::optional<ListDigest> kNone;
  const LauncherSettings& settings = launcher.settings();
  if (preload) return kNone;
  return critical ? settings.criticalPatchlistDigest : settings.patchlistDigest;
}

std::optional<std::string> ThreadForDownLoad::KeptListText() const {
  const std::optional<ListDigest>& digest = RunListDigest();
  if (!digest) return std::nullopt;
  std::optional<std::string> bytes =
      KeptList(keptListFolder, critical, platform::CurrentDirectory()).Find(*digest);
  if (!bytes) return std::nullopt;
  record::Write(record::Kind::Step, "the patch list " + record::UrlForRecord(PatchListUrl()) +
                                        ": the copy kept from an earlier run has the settings' "
                                        "digest; not fetched");
  return http::BodyToText("application/xml", std::move(*bytes));
}

void ThreadForDownLoad::FetchPatchList(HttpClient& http) {
  const std::vector<std::string> urls = PatchListUrls();
  std::mt19937_64 random{std::random_device{}()};
  std::string text;
  if (std::optional<std::string> kept = KeptListText()) {
    listF = ReadListEntries(*kept);
    return;
  }
  for (int retries = 0;; ++retries) {
    std::exception_ptr failure;
    if (std::optional<std::string> got = FetchFromAnyPlace(http, urls, failure)) {
      text = std::move(*got);
      break;
    }
    // Every place failed; when the last said it is busy, all are asked again after a while.
    const std::optional<std::chrono::milliseconds> pause =
        TerminationRequested() ? std::nullopt : http::PauseToAskAgain(failure, retries, random);
    if (!pause) std::rethrow_exception(failure);
    record::Write(record::Kind::Step, "the patch list: " + record::Reason(failure) +
                                          "; asked again after " + std::to_string(pause->count()) +
                                          " ms");
    ShowWaiting(*pause);
    if (!PauseUnlessTerminated(*pause)) std::rethrow_exception(failure);
  }
  listF = ReadListEntries(text);
}

PatchList ThreadForDownLoad::ReadListEntries(const std::string& text) {
  try {
    return PatchList::Read(text);  // the text is UTF-8 already
  } catch (const XmlError& e) {
    // A rejected document ends the run silently; it is not the "#042" failure.
    if (e.kind() == XmlError::Kind::Parse || e.kind() == XmlError::Kind::Encoding) {
      throw std::runtime_error(e.what());
    }
    throw;
  }
}

std::optional<std::string> ThreadForDownLoad::FetchFromAnyPlace(
    HttpClient& http, const std::vector<std::string>& urls, std::exception_ptr& failure) {
  for (std::size_t i = 0; i < urls.size(); ++i) {
    // A place that says nothing costs only a moment while another is left to ask.
    http.FirstAnswerBound =
        i + 1 < urls.size() ? limits::kFirstAnswerBound : std::chrono::milliseconds(0);
    try {
      std::string text = FetchListText(http, urls[i]);
      http.MaxBodySize = 0;  // the list's bound is not one for the files that follow
      http.FirstAnswerBound = {};
      return text;
    } catch (...) {
      http.FirstAnswerBound = {};
      failure = std::current_exception();
      if (TerminationRequested() || !WorthAnotherPlace(failure)) throw;
      if (i + 1 < urls.size()) {
        record::Write(record::Kind::Step, "the patch list " + record::UrlForRecord(urls[i]) + ": " +
                                              record::Reason(failure) +
                                              "; the next place is tried");
      }
    }
  }
  return std::nullopt;
}

std::string ThreadForDownLoad::FetchListText(HttpClient& http, const std::string& url) {
  const LauncherSettings& settings = launcher.settings();
  if (const std::optional<ListDigest>& digest = RunListDigest()) {
    return FetchDigestedList(http, url, *digest);
  }
  if (settings.trustedKeys) {
    // A refused signature or serial ends the run as a failed fetch does.
    SignedText signedText =
        GetSignedDocument(http, url, limits::kPatchListBody, *settings.trustedKeys);
    AcceptRelease(signedText.stamp, launcher.AcceptSerial(signedText.stamp.serial));
    return std::move(signedText.text);
  }
  http.MaxBodySize = limits::kPatchListBody;
  return http.GetText(url);
}

std::string ThreadForDownLoad::FetchDigestedList(HttpClient& http, const std::string& url,
                                                 const ListDigest& digest) {
  const LauncherSettings& settings = launcher.settings();
  struct Offer {
    explicit Offer(HttpClient& client) : http(client) { http.AcceptGzip = true; }
    ~Offer() { http.AcceptGzip = false; }
    HttpClient& http;
  } offer(http);
  std::string bytes;
  if (settings.trustedKeys) {
    // The list's own signature still decides: the digest only says which copy may be kept.
    SignedBytes signedBytes =
        GetSignedBytes(http, url, limits::kPatchListBody, *settings.trustedKeys);
    AcceptRelease(signedBytes.stamp, launcher.AcceptSerial(signedBytes.stamp.serial));
    bytes = std::move(signedBytes.bytes);
  } else {
    bytes = GetBytes(http, url, limits::kPatchListBody);
  }
  if (!KeptList(keptListFolder, critical, platform::CurrentDirectory()).Keep(digest, bytes) &&
      !KeptList::Matches(digest, bytes)) {
    // A release on its way up: the settings still name the list before it.
    record::Write(record::Kind::Step, "the patch list " + record::UrlForRecord(url) +
                                          " has not the settings' digest; used as served, not "
                                          "kept");
  }
  return http::BodyToText("application/xml", std::move(bytes));
}

void ThreadForDownLoad::Outcome(bool anyFailed) {
  const bool queued = !ListWithUpdate.empty() || !stagedLines_.empty();
  if (TerminationRequested()) {
    launcher.setStatus(msgUserCancelled);
  } else if (!queued) {
    upToDate_ = true;
    launcher.setStatus(msgUpToDate);
  } else if (anyFailed) {
    // Files are still missing or different: no success, no critical tail.
    launcher.setStatus(msgError);
  } else {
    launcher.setStatus(msgAllUpdated);
    if (critical) {
      const LauncherSettings& settings = launcher.settings();
      // Stored first: starting the client may close the launcher and end the process.
      launcher.StoreCritical(settings.criticalVersion);
      if (settings.autoStartClient && settings.runnedFromExe) {
        Synchronize([this] { launcher.StartClient(); });
      }
    }
  }
  ShowStatusText();
  RefreshStatusLabel();
}

void ThreadForDownLoad::FailWithText(PatchMessage message, const std::string& suffix) {
  launcher.setStatus(msgError);
  SetStatus(message, suffix);
  ShowStatusText();
}

}  // namespace kestrune

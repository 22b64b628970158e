#pragma once
// ThreadForDownLoad, the patch worker: brings the game files below the working directory into
// line with the patch list: loads the list, checks every listed file against its CRC-32,
// fetches and unpacks what differs, and reports progress and outcome on the window.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "DownloadStage.h"
#include "MirrorChoice.h"
#include "PatchEntry.h"
#include "PatchList.h"
#include "PatchNames.h"
#include "Sha256Digest.h"
#include "StagedFiles.h"
#include "TextCatalogue.h"
#include "Worker.h"
#include "http/DownloadPool.h"

namespace kestrune {

class GrowingBody;
class HttpClient;

class ThreadForDownLoad : public Worker {
 public:
  explicit ThreadForDownLoad(LauncherInterface& launcher) : Worker(launcher, "kestrune-patch") {}

  // The critical run of the start-up (true) or a run the user asked for; set before Start().
  bool critical = false;
  // The player's "verify files" run (the Update action): every file is read and summed, the
  // scan cache is not trusted; what was summed is still written to it. Set before Start().
  bool verifyFiles = false;
  // Where the scan cache lives (see ScanCache); empty: no cache. Set before Start().
  std::string scanCacheFolder;
  // Where the lists are kept between runs (see KeptList); empty: none. Set before Start().
  std::string keptListFolder;
  // A pre-load: stages the changed files of the next release the settings announce, in the
  // background: no busy layout, no text, no bar, no outcome, nothing installed. Set before
  // Start().
  bool preload = false;

 protected:
  void Execute() override;
  // The idle layout again, however the body ended.
  void EndOfWork() override;

 private:
  // What the events of one download stage share.
  struct DownloadRun;

  // The list, the scan and the outcome (ThreadManager.cpp).
  // False when the patch list failed with the "#042" error; throws for the silent end.
  bool LoadAndScan(HttpClient& http);
  // FetchPatchList, with its failure in the record.
  void LoadPatchList(HttpClient& http);
  // From the first of PatchListUrls that serves it (the next is tried after any failure of a
  // server, or a refused signature); when the last place said it is busy, all are asked again
  // after the pause it asked for.
  void FetchPatchList(HttpClient& http);
  // The text of the first of `urls` that serves it; none, with the last place's `failure`, when
  // every place failed in a way the next might not. Throws any other failure.
  std::optional<std::string> FetchFromAnyPlace(HttpClient& http,
                                               const std::vector<std::string>& urls,
                                               std::exception_ptr& failure);
  // The text of the list at `url`, checked when the launcher has a key.
  std::string FetchListText(HttpClient& http, const std::string& url);
  // FetchListText when the settings give the list's digest: gzip on offer, and the bytes kept for
  // the next start when they match it.
  std::string FetchDigestedList(HttpClient& http, const std::string& url, const ListDigest& digest);
  // The settings' digest of this run's list, if they give one.
  const std::optional<ListDigest>& RunListDigest() const;
  // The kept copy of this run's list, when the settings' digest vouches for it.
  std::optional<std::string> KeptListText() const;
  // The entries of a list's text; throws std::runtime_error for a document that does not parse
  // (the run's silent end), XmlError for an entry that cannot be read.
  static PatchList ReadListEntries(const std::string& text);
  const std::string& PatchListUrl() const;
  // PatchListUrl, then the same file name in each mirror's lists.
  std::vector<std::string> PatchListUrls() const;
  // What the scan learnt of a queued file whose entry has deltas.
  struct LocalFile {
    std::size_t id = 0;  // the queued line
    std::string crc;
    std::optional<Sha256Digest> sha256;  // none: not summed (its record in the cache had none)
  };
  // Queues what differs below `folder`; returns what it learnt of the queued files that are
  // there and whose entry has deltas. The scan cache is kept whatever ends the scan.
  std::vector<LocalFile> ScanFiles(const std::string& folder);
  // After the scan: the cheapest route of deltas (ChooseRoute) for each of `local` that has one;
  // a file the scan did not sum by SHA-256 is summed now, if a delta or step starts from its
  // CRC-32.
  void ChooseDeltas(const std::string& folder, const std::vector<LocalFile>& local);
  void Outcome(bool anyFailed);
  // A run that ends on a text of its own (no room, a file in use): the error code, then the text,
  // which stays on the status line.
  void FailWithText(PatchMessage message, const std::string& suffix);

  // The staged release (ThreadStage.cpp).
  // Finishes the commit a run that ended during it left; false when it cannot be finished now
  // (the status line says which file is in use): this run then does nothing more.
  bool FinishCommitLeft(const std::string& folder);
  // After the scan: what the staging place holds that no list wants any more goes, unless a
  // pre-load (announced, or this run) may still want it.
  void PruneStage();
  // Whether the files to fetch fit on the disk, staged all at once; when they do not, the run
  // goes file by file if the settings allow it, else says how much it needs and fetches nothing.
  bool RoomToStage(const std::string& folder);
  // Makes the staging folder; false when it cannot be made (the status code says so).
  bool PrepareStage();
  // Where the queued file `id` is unpacked to: its staged place, or empty for the game file
  // itself when the run goes file by file. Any thread.
  std::string TargetOf(std::size_t id) const;
  // The queued file `id` was unpacked to its target: staged, it is indexed. Any thread.
  void Unpacked(std::size_t id) const;
  // The files this run staged and those staged before, moved into the game folder at once;
  // false when they could not be (the status line says why when a file is in use).
  bool CommitRelease(const std::vector<std::size_t>& lines);
  // After CommitStaged failed with `failure`: true when the commit is finished now.
  bool FinishAfterFailure(const std::string& folder, const platform::SystemError& failure);
  // The scan cache learns the installed files, so that the next scan need not read them.
  void RememberInstalled(const std::string& folder, const std::vector<std::size_t>& lines);

  // The download stage (ThreadDownload.cpp).
  // The patchListFolder, then the settings' mirrors; the pre-load's folder alone for a pre-load.
  MirrorChoice PlacesOf(const LauncherSettings& settings) const;
  // The queued files through `pool`, unpacked beside the transfers; then the outcome.
  void DownloadAll(DownloadPool& pool);
  DownloadPool::Events EventsOf(DownloadRun& run);
  DownloadPool::Next NextJob(DownloadRun& run);
  void TransferStarted(DownloadRun& run, const DownloadJob& job);
  void TransferFinished(DownloadRun& run, const DownloadJob& job, const DownloadResult& result);
  void StopTheSlower(DownloadRun& run, const DownloadJob& job, std::size_t id,
                     DownloadStage::Leg first);
  // A transfer of the file `id` waits `pause` for a busy server (the status line says so), or
  // asks again (0).
  void TransferWaiting(std::size_t id, std::chrono::milliseconds pause);
  // The unpack threads' reports become texts and bar steps here, on the worker thread.
  void TakeReports(DownloadRun& run);
  // One total-bar step for each file ended since the last call.
  void StepForEndedFiles(DownloadRun& run);
  // At the end of the stage: downloaded files that no thread took are not unpacked, nor kept;
  // followers and unpack threads are stopped.
  void DropUnpacked(DownloadRun& run);
  // Removes what the hops of the file's route left, arrived or in part.
  void RemoveRouteDownloads(const std::string& folder, std::size_t id,
                            const DeltaRoute& route) const;
  // The body of `job`, the file `id`'s, is unpacked by a follower while it arrives.
  void FollowDownload(DownloadRun& run, std::size_t id, DownloadJob& job);
  // The followed file `id` (served as `served`) arrived: its follower finishes it.
  void Followed(std::size_t id, const std::string& served, const GrowingBody& body);
  // The transfer of the queued file `id`, its folders made; none when its name, its entry or
  // its folders refuse it.
  std::optional<DownloadJob> DownloadFile(const DownloadRun& run, std::size_t id);
  // The second transfer of the file `id`, beside its first, into a file of its own.
  DownloadJob SecondDownload(const DownloadRun& run, std::size_t id);
  // The way of each file in the record: a failed transfer, an ended unpacking (`served`: what
  // the file came as), and the stage's totals.
  void RecordFailedTransfer(std::size_t id, const std::string& served,
                            DownloadStage::AfterTransfer after, const std::string& reason) const;
  void RecordUnpacked(const DownloadStage& stage, std::size_t id, const std::string& served,
                      const std::string& reason) const;
  void RecordStageEnd(const DownloadStage& stage) const;
  // `place` left by the event just taken (`wasLeft`: before it).
  static void RecordLeaving(const MirrorChoice& places, std::size_t place, bool wasLeft);
  // On an unpack thread: ExtractFile or PatchFile, as the file came.
  void UnpackFile(const DownloadRun& run, std::size_t id, const std::stop_token& stop) const;
  // On an unpack thread, touching no window: installs the downloaded file `source` at `target`
  // (TargetOf) only when its unpacked data is what the entry vouches for; throws otherwise, its
  // temporaries removed. A `stop` request abandons it with the target as it was.
  static void ExtractFile(const std::string& folder, const PatchEntry& entry,
                          const std::string& target, const std::string& source,
                          const std::stop_token& stop);
  // As ExtractFile, for the downloaded deltas of `route` applied to the game file.
  static void PatchFile(const std::string& folder, const PatchEntry& entry,
                        const std::string& target, const DeltaRoute& route,
                        const std::stop_token& stop);

  // The status line and the bars (ThreadProgress.cpp).
  void ShowStatusText();
  void RefreshStatusLabel();
  // Sets status to the text of the current language, when it has one.
  void SetStatus(PatchMessage message, const std::string& suffix = {});
  // The status line says how long the worker waits for a busy server; a pause below a second is
  // not worth a line.
  void ShowWaiting(std::chrono::milliseconds pause);

  // The bars as the worker last set them. Steps that would not move a bar by a whole pixel
  // are not handed over at once (a scan of many small files would spend its time in
  // hand-overs); FlushTotalBar shows the exact width at the end of each stage.
  void ResetTotalBar();
  void ResetFileBar();
  void ResetBars();
  void StepTotalBar();
  void FlushTotalBar();
  void UpdateFileBar();
  void ShowBar(Bar bar, float width, float& shown, bool force);
  // Synchronize, for what only shows: a pre-load shows nothing.
  void Show(std::function<void()> step);

  void HttpWorkBegin(std::int64_t expectedTotal);
  void HttpWork(std::int64_t count);
  void HttpWorkEnd();
  // The bytes received of the transfers in flight against their announced totals.
  void TransferProgress(std::int64_t received, std::int64_t expected);

  PatchList listF;
  QueuedFiles ListWithUpdate{listF};
  // The deltas chosen after the scan to be fetched in place of the .lzma, by queued line;
  // DownloadAll hands them to its DownloadStage.
  DeltaChoices deltaOf_;
  // The staging place of the run's game folder, from the scan on.
  std::optional<StagedFiles> stage_;
  // The listed lines that differ but are staged already: installed with the rest, not fetched.
  std::vector<std::size_t> stagedLines_;
  // Files are unpacked into the stage and installed all at once; false: each over its game file.
  bool staging_ = true;
  bool upToDate_ = false;
  double fileprogressV = 0;
  double fileprogressM = 0;
  double totalprogressV = 0;
  std::string status;
  std::int64_t transferShown_ = 0;  // bytes last handed to ShowTransfer

  float fileWidth_ = 0;
  float totalWidth_ = 0;
  float fileShown_ = -1;
  float totalShown_ = -1;
};

}  // namespace kestrune

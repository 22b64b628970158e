// ThreadForDownLoad's download stage: the queued files through the pool and the unpack threads,
// as the DownloadStage decides.
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "CheckedInstall.h"
#include "DownloadStage.h"
#include "Downloads.h"
#include "FollowedInstall.h"
#include "GameFolder.h"
#include "Limits.h"
#include "MirrorChoice.h"
#include "PatchNames.h"
#include "Platform.h"
#include "ThreadManager.h"
#include "UnpackQueue.h"
#include "delta/ZstdDelta.h"
#include "http/GrowingBody.h"
#include "lzma/LZMADecompressor.h"
#include "record/DiagnosticRecord.h"

namespace kestrune {

struct ThreadForDownLoad::DownloadRun {
  DownloadRun(ThreadForDownLoad& worker, DownloadPool& transfers, int threads)
      : files(worker.ListWithUpdate.size()),
        pool(transfers),
        places(worker.PlacesOf(worker.launcher.settings())),
        // Downloaded files that wait for a free unpack thread take disk space, not memory; past
        // this many the line may idle a moment rather than fill the disk ahead of the unpacking.
        stage(
            worker.ListWithUpdate, std::move(worker.deltaOf_),
            2 * static_cast<std::size_t>(threads), static_cast<std::size_t>(threads),
            [&worker] { return worker.TerminationRequested(); }, places),
        unpacking(
            threads,
            [this, &worker](std::size_t id, const std::stop_token& stop) {
              worker.UnpackFile(*this, id, stop);
            },
            [this] { pool.Wakeup(); }) {}
  // Before the unpack threads are joined: no follower waits for a body any more.
  ~DownloadRun() { CancelBodies(); }
  DownloadRun(const DownloadRun&) = delete;
  DownloadRun& operator=(const DownloadRun&) = delete;

  void CancelBodies() {
    for (const auto& [id, body] : bodies) body->Cancel();
  }

  // The pool's job ids: a file's first transfer has the file's id, its second one that past the
  // list's end.
  std::size_t JobId(std::size_t id, DownloadStage::Leg leg) const {
    return leg == DownloadStage::Leg::First ? id : id + files;
  }
  std::size_t FileOf(const DownloadJob& job) const { return job.id % files; }
  DownloadStage::Leg LegOf(const DownloadJob& job) const {
    return job.id < files ? DownloadStage::Leg::First : DownloadStage::Leg::Second;
  }

  // Read once for the stage: the unpack threads build their paths from it as well.
  const std::string folder = platform::CurrentDirectory();
  const std::size_t files;
  DownloadPool& pool;
  MirrorChoice places;  // before the stage, which learns and chooses through it
  DownloadStage stage;
  std::size_t barSteps = 0;  // files the total bar has stepped for
  // Files that can never be fetched as the list names them (their name, entry or folders refuse
  // them): they keep no release from being installed, as no later run would install them either.
  std::set<std::size_t> refused;
  // By file: the body its follower follows, of its last hand-out.
  std::map<std::size_t, std::shared_ptr<GrowingBody>> bodies;
  UnpackQueue unpacking;  // last: its threads use the rest
};

MirrorChoice ThreadForDownLoad::PlacesOf(const LauncherSettings& settings) const {
  if (preload) return MirrorChoice({settings.preloadPatchListFolder});
  std::vector<std::string> folders{settings.patchListFolder};
  for (const Mirror& mirror : settings.mirrors) folders.push_back(mirror.folder);
  return MirrorChoice(std::move(folders));
}

void ThreadForDownLoad::DownloadAll(DownloadPool& pool) {
  const std::string folder = platform::CurrentDirectory();
  if (!RoomToStage(folder)) return;
  bool anyFailed = false;
  bool anyMissing = false;  // a file that could have come did not
  // What is installed at the end: what was staged before, and what this run stages.
  std::vector<std::size_t> install = stagedLines_;
  if (!ListWithUpdate.empty()) {
    if (staging_ && !PrepareStage()) return;
    ResetTotalBar();
    totalprogressV = static_cast<double>(kBarWidth) / ListWithUpdate.size();
    DownloadRun run(*this, pool, UnpackQueue::DefaultThreads());
    pool.FirstAnswerBound = {};
    pool.Run(EventsOf(run));
    DropUnpacked(run);
    if (TerminationRequested()) {
      SetStatus(PatchMessage::Cancel);
      ShowStatusText();
    }
    ResetFileBar();
    FlushTotalBar();
    anyFailed = run.stage.AnyFailed();
    RecordStageEnd(run.stage);
    for (std::size_t id = 0; staging_ && id < run.files; ++id) {
      if (run.stage.State(id) == DownloadStage::FileState::Installed) {
        install.push_back(ListWithUpdate.Line(id));
      } else if (run.refused.count(id) == 0) {
        anyMissing = true;
      }
    }
  }
  if (preload) return;
  // All or nothing: a run that did not stage every file it could installs none. Going file by
  // file, what was staged before is installed whatever became of the rest.
  if (!TerminationRequested() && (!anyMissing || !staging_) && !install.empty() &&
      !CommitRelease(install)) {
    return;
  }
  Outcome(anyFailed);
}

DownloadPool::Events ThreadForDownLoad::EventsOf(DownloadRun& run) {
  DownloadPool::Events events;
  events.service = [this, &run] { TakeReports(run); };
  events.next = [this, &run] { return NextJob(run); };
  events.started = [this, &run](const DownloadJob& job) { TransferStarted(run, job); };
  events.progress = [this](std::int64_t received, std::int64_t expected) {
    TransferProgress(received, expected);
  };
  events.finished = [this, &run](const DownloadJob& job, const DownloadResult& result) {
    TransferFinished(run, job, result);
  };
  events.waiting = [this, &run](const DownloadJob& job, std::chrono::milliseconds pause) {
    TransferWaiting(run.FileOf(job), pause);
  };
  events.answered = [&run](const DownloadJob& job) {
    run.stage.TransferAnswered(run.FileOf(job), run.LegOf(job));
    // Once one place is known to answer, a place that says nothing costs a file only a moment.
    if (run.places.Count() > 1) run.pool.FirstAnswerBound = limits::kFirstAnswerBound;
  };
  return events;
}

DownloadPool::Next ThreadForDownLoad::NextJob(DownloadRun& run) {
  // First, so that every unpacking begun so far is on the label before a later download.
  TakeReports(run);
  if (TerminationRequested()) {
    // The Cancel's own disconnect may still be on its way.
    run.pool.Disconnect();
    return DownloadPool::Later{};
  }
  while (const std::optional<std::size_t> id = run.stage.HandOut(run.unpacking.Waiting())) {
    if (std::optional<DownloadJob> job = DownloadFile(run, *id)) {
      if (run.stage.Follow(*id)) FollowDownload(run, *id, *job);
      return std::move(*job);
    }
    run.stage.Refused(*id);
    run.refused.insert(*id);
    StepForEndedFiles(run);
  }
  // A connection is free and no file waits for one: one held up by a slow place may race it.
  if (const std::optional<std::size_t> id =
          run.stage.HandOutSecond(run.unpacking.Waiting(), DownloadStage::Clock::now())) {
    return SecondDownload(run, *id);
  }
  // The run goes on while unpackings are under way, so that their reports keep coming here.
  if (run.stage.AllEnded()) return DownloadPool::NoMore{};
  return DownloadPool::Later{};
}

void ThreadForDownLoad::TransferStarted(DownloadRun& run, const DownloadJob& job) {
  const std::size_t id = run.FileOf(job);
  run.stage.TransferStarted(id, run.LegOf(job), DownloadStage::Clock::now());
  SetStatus(PatchMessage::Download, LastPathComponent(ListWithUpdate[id].filename));
  ShowStatusText();
}

void ThreadForDownLoad::TransferFinished(DownloadRun& run, const DownloadJob& job,
                                         const DownloadResult& result) {
  const std::size_t id = run.FileOf(job);
  DownloadStage::TransferEnd end;
  end.leg = run.LegOf(job);
  end.succeeded = !result.error;
  end.worthResuming = !end.succeeded && WorthResuming(result.error);
  if (!end.succeeded && !TerminationRequested()) end.placeFault = PlaceFault(result.error);
  end.bytes = result.bytesReceived;
  const std::string served = run.stage.ServedName(id);
  const std::size_t place = run.stage.PlaceOf(id, end.leg);
  const bool wasLeft = run.places.Left(place);
  // Another transfer of the file may still bring it, or brought it and stopped this one.
  const bool racing = run.stage.OtherRunning(id, end.leg);
  const bool stopped = run.stage.State(id) != DownloadStage::FileState::Fetching;
  // The route's hops that arrived before are of no use once it is given up.
  const std::optional<DeltaRoute> route = run.stage.DeltaOf(id);
  const DownloadStage::AfterTransfer after =
      run.stage.TransferEnded(id, end, DownloadStage::Clock::now());
  // Before anything of the download is removed: a follower then has none of it open.
  if (job.body && after == DownloadStage::AfterTransfer::Followed) {
    job.body->Accept();
  } else if (job.body) {
    job.body->Cancel();
  }
  if (!end.succeeded && !racing && !stopped) {
    RecordFailedTransfer(id, served, after, record::Reason(result.error));
  }
  RecordLeaving(run.places, place, wasLeft);
  // The pool reports nothing while no transfer is in flight: no bytes are on their way.
  if (run.stage.InFlight() == 0) ResetFileBar();
  switch (after) {
    case DownloadStage::AfterTransfer::Unpack:
    case DownloadStage::AfterTransfer::Followed:
    case DownloadStage::AfterTransfer::AwaitFollower:
      if (racing) StopTheSlower(run, job, id, end.leg);
      if (after == DownloadStage::AfterTransfer::Unpack) run.unpacking.Push(id);
      if (after == DownloadStage::AfterTransfer::Followed) Followed(id, served, *job.body);
      return;
    case DownloadStage::AfterTransfer::NextStep:
      record::Write(record::Kind::Step, ListWithUpdate[id].filename + ": " + served +
                                            " arrived, the next delta of its route comes");
      return;
    case DownloadStage::AfterTransfer::FetchWhole:
    case DownloadStage::AfterTransfer::Discard:
      if (route && !racing && !stopped) RemoveRouteDownloads(run.folder, id, *route);
      RemoveDownloadTemporaries(job.path);
      break;
    case DownloadStage::AfterTransfer::TryElsewhere:
      RemoveDownloadTemporaries(job.path);
      break;
    case DownloadStage::AfterTransfer::ResumeElsewhere:
    case DownloadStage::AfterTransfer::KeepPartial:
      break;
  }
  StepForEndedFiles(run);
}

// The first of two racing transfers to arrive is unpacked; the other stops, and its end drops
// what it wrote.
void ThreadForDownLoad::StopTheSlower(DownloadRun& run, const DownloadJob& job, std::size_t id,
                                      DownloadStage::Leg first) {
  run.pool.Abandon(run.JobId(id, first == DownloadStage::Leg::First ? DownloadStage::Leg::Second
                                                                    : DownloadStage::Leg::First));
  record::Write(record::Kind::Step,
                ListWithUpdate[id].filename + ": " + record::UrlForRecord(job.url) + " came first");
}

void ThreadForDownLoad::TransferWaiting(std::size_t id, std::chrono::milliseconds pause) {
  if (pause.count() == 0) {
    SetStatus(PatchMessage::Download, LastPathComponent(ListWithUpdate[id].filename));
    ShowStatusText();
  } else {
    ShowWaiting(pause);
  }
}

void ThreadForDownLoad::TakeReports(DownloadRun& run) {
  // A cap the player changes from the window counts for the transfers under way.
  run.pool.SetMaxRate(launcher.MaxRate());
  for (const UnpackQueue::Report& report : run.unpacking.TakeReports()) {
    if (report.leftToUnpack) {
      if (run.stage.FollowerEnded(report.id)) run.unpacking.Push(report.id);
    } else if (report.ended) {
      const std::string served = run.stage.ServedName(report.id);
      const std::size_t place = run.stage.PlaceOf(report.id, run.stage.Arrived(report.id));
      const bool wasLeft = run.places.Left(place);
      run.stage.UnpackEnded(report.id, report.installed,
                            report.contentFault && !TerminationRequested());
      RecordUnpacked(run.stage, report.id, served, report.reason);
      RecordLeaving(run.places, place, wasLeft);
      StepForEndedFiles(run);
    } else {
      SetStatus(PatchMessage::Extract, LastPathComponent(run.stage.ServedName(report.id)));
      ShowStatusText();
    }
  }
}

void ThreadForDownLoad::RemoveRouteDownloads(const std::string& folder, std::size_t id,
                                             const DeltaRoute& route) const {
  for (const PatchDelta& hop : route.hops) {
    RemoveDownloadTemporaries(PathIn(folder, DeltaName(ListWithUpdate[id].filename, hop)));
  }
}

void ThreadForDownLoad::StepForEndedFiles(DownloadRun& run) {
  for (; run.barSteps < run.stage.EndedCount(); ++run.barSteps) StepTotalBar();
}

void ThreadForDownLoad::DropUnpacked(DownloadRun& run) {
  run.CancelBodies();
  run.unpacking.Stop();
  // What waited for an unpack thread, or was being unpacked or followed when the threads
  // stopped: its download is not kept.
  for (std::size_t id = 0; id < run.files; ++id) {
    const DownloadStage::FileState state = run.stage.State(id);
    if (state == DownloadStage::FileState::Unpacking) {
      RemoveDownloadTemporaries(PathIn(run.folder, run.stage.UnpackName(id)));
    }
    // The hops of a route that did not end arrived for nothing.
    const std::optional<DeltaRoute>& route = run.stage.DeltaOf(id);
    if (route && state != DownloadStage::FileState::Installed) {
      RemoveRouteDownloads(run.folder, id, *route);
    }
  }
}

void ThreadForDownLoad::FollowDownload(DownloadRun& run, std::size_t id, DownloadJob& job) {
  job.body = std::make_shared<GrowingBody>(job.path);
  run.bodies[id] = job.body;
  run.unpacking.Follow(id, [this, &run, id, body = job.body](const std::stop_token& stop) {
    const PatchEntry& entry = ListWithUpdate[id];
    const bool installed =
        InstallFollowed(run.folder, entry, *body, entry.packed, stop, TargetOf(id));
    if (installed) Unpacked(id);
    return installed;
  });
}

void ThreadForDownLoad::Followed(std::size_t id, const std::string& served,
                                 const GrowingBody& body) {
  record::Write(record::Kind::Step,
                ListWithUpdate[id].filename + ": " + served + " was unpacked while it arrived, " +
                    std::to_string(body.ReadBeforeArrival()) + " of its " +
                    std::to_string(body.Size()) + " bytes before the last one came");
  // The rest of it, and the checks, may still take a moment.
  SetStatus(PatchMessage::Extract, LastPathComponent(served));
  ShowStatusText();
}

DownloadJob ThreadForDownLoad::SecondDownload(const DownloadRun& run, std::size_t id) {
  const DownloadStage::Leg second = DownloadStage::Leg::Second;
  const std::size_t place = run.stage.PlaceOf(id, second);
  record::Write(record::Kind::Step,
                ListWithUpdate[id].filename + ": held up at " +
                    record::UrlForRecord(run.places.Folder(run.stage.PlaceOf(id))) +
                    ", fetched from " + record::UrlForRecord(run.places.Folder(place)) +
                    " beside it");
  DownloadJob job;
  job.id = run.JobId(id, second);
  job.url = run.places.Folder(place) + run.stage.ServedName(id);
  job.servedElsewhere = run.stage.ServedElsewhere(id, second);
  job.path = PathIn(run.folder, run.stage.DownloadName(id, second));
  job.maxBodySize = static_cast<std::int64_t>(ListWithUpdate[id].packed.value_or(0));
  // What an earlier run's race left is no start: its record may be of another place.
  RemoveDownloadTemporaries(job.path);
  return job;
}

std::optional<DownloadJob> ThreadForDownLoad::DownloadFile(const DownloadRun& run, std::size_t id) {
  const PatchEntry& entry = ListWithUpdate[id];
  const std::string& name = entry.filename;
  const auto refuse = [&name](const std::string& why) -> std::optional<DownloadJob> {
    record::Write(record::Kind::Failure, name + ": not fetched: " + why);
    return std::nullopt;
  };
  // An entry with unreadable attributes vouches for nothing: never fetched.
  if (entry.malformed) return refuse("its entry in the patch list cannot be read");
  if (!IsSafePatchName(name)) return refuse("its name has " + PatchNameProblem(name));
  try {
    // Nothing is written through a link below the game folder, nor into a folder made through
    // one.
    if (!WritesStayInside(run.folder, name) || !MakeFoldersOnTheWay(run.folder, name)) {
      return refuse("a link, or a file where a folder belongs, is on its way");
    }
    // It could never take the folder's place: not fetched, on this run or any other.
    if (platform::GetPathKind(PathIn(run.folder, name)) == platform::PathKind::Directory) {
      return refuse("a folder stands where the file belongs");
    }
    DownloadJob job;
    job.id = id;
    const std::string served = run.stage.ServedName(id);
    job.url = run.places.Folder(run.stage.PlaceOf(id)) + served;
    job.servedElsewhere = run.stage.ServedElsewhere(id);
    job.path = PathIn(run.folder, served);
    if (const std::optional<DeltaRoute>& route = run.stage.DeltaOf(id)) {
      job.maxBodySize = static_cast<std::int64_t>(route->hops[run.stage.Hop(id)].packed);
    } else {
      job.maxBodySize = entry.packed ? static_cast<std::int64_t>(*entry.packed) : 0;
    }
    // A complete .lzma left by a run that ended before unpacking it may be a hard link to a
    // file elsewhere; the pool would rename over it, but a fresh start costs only this file.
    platform::RemoveFile(job.path);
    return job;
  } catch (...) {
    return refuse(record::Reason(std::current_exception()));
  }
}

void ThreadForDownLoad::RecordFailedTransfer(std::size_t id, const std::string& served,
                                             DownloadStage::AfterTransfer after,
                                             const std::string& reason) const {
  const std::string& name = ListWithUpdate[id].filename;
  if (after == DownloadStage::AfterTransfer::TryElsewhere ||
      after == DownloadStage::AfterTransfer::ResumeElsewhere) {
    record::Write(
        record::Kind::Step,
        name + ": " + served + " could not be fetched there, it is asked for again: " + reason);
  } else if (after == DownloadStage::AfterTransfer::FetchWhole) {
    record::Write(record::Kind::Step,
                  name + ": the delta " + served +
                      " could not be fetched, the whole file comes instead: " + reason);
  } else if (!TerminationRequested()) {
    record::Write(record::Kind::Failure,
                  name + ": not updated: " + served + " could not be fetched: " + reason);
  }
}

void ThreadForDownLoad::RecordUnpacked(const DownloadStage& stage, std::size_t id,
                                       const std::string& served, const std::string& reason) const {
  const std::string& name = ListWithUpdate[id].filename;
  switch (stage.State(id)) {
    case DownloadStage::FileState::Installed:
      // Staged, it is installed with the rest at the end, if at all.
      record::Write(record::Kind::Step,
                    name + (staging_ ? ": staged from " : ": installed from ") + served);
      break;
    case DownloadStage::FileState::FallBack:
      record::Write(record::Kind::Step,
                    name + ": the delta " + served +
                        " did not install, the whole file comes instead: " + reason);
      break;
    case DownloadStage::FileState::Elsewhere:
      record::Write(record::Kind::Step,
                    name + ": " + served + " did not install, another place is tried: " + reason);
      break;
    default:
      if (TerminationRequested()) break;
      record::Write(record::Kind::Failure,
                    name + ": not updated: " + served + " did not install: " + reason);
      break;
  }
}

void ThreadForDownLoad::RecordLeaving(const MirrorChoice& places, std::size_t place, bool wasLeft) {
  if (wasLeft || !places.Left(place)) return;
  record::Write(record::Kind::Step, "the place " + record::UrlForRecord(places.Folder(place)) +
                                        " is left for the rest of this run");
}

void ThreadForDownLoad::RecordStageEnd(const DownloadStage& stage) const {
  std::size_t installed = 0;
  for (std::size_t id = 0; id < ListWithUpdate.size(); ++id) {
    if (stage.State(id) == DownloadStage::FileState::Installed) ++installed;
  }
  record::Write(record::Kind::Step, "download: " + std::to_string(installed) + " of " +
                                        std::to_string(ListWithUpdate.size()) + " files installed" +
                                        (TerminationRequested() ? ", then cancelled" : ""));
}

void ThreadForDownLoad::UnpackFile(const DownloadRun& run, std::size_t id,
                                   const std::stop_token& stop) const {
  const std::string target = TargetOf(id);
  if (const std::optional<DeltaRoute>& route = run.stage.DeltaOf(id)) {
    PatchFile(run.folder, ListWithUpdate[id], target, *route, stop);
  } else {
    ExtractFile(run.folder, ListWithUpdate[id], target,
                PathIn(run.folder, run.stage.UnpackName(id)), stop);
  }
  Unpacked(id);
}

void ThreadForDownLoad::ExtractFile(const std::string& folder, const PatchEntry& entry,
                                    const std::string& target, const std::string& source,
                                    const std::stop_token& stop) {
  InstallChecked(folder, entry, source, entry.packed, stop, &DecompressFile, target);
}

void ThreadForDownLoad::PatchFile(const std::string& folder, const PatchEntry& entry,
                                  const std::string& target, const DeltaRoute& route,
                                  const std::stop_token& stop) {
  InstallByRoute(folder, entry, route, stop, target);
  // A part of the .lzma that an earlier run left to resume is of no use any more.
  RemoveDownloadTemporaries(PathIn(folder, entry.filename + ".lzma"));
}
}  // namespace kestrune

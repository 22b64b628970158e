// ThreadForDownLoad's staged release: the run unpacks every changed file into the staging place
// and installs them all at once at the end, or none.
#include <algorithm>
#include <set>

#include "GameFolder.h"
#include "Platform.h"
#include "ScanCache.h"
#include "SizeText.h"
#include "StageCommit.h"
#include "ThreadManager.h"
#include "record/DiagnosticRecord.h"

namespace kestrune {

namespace {

std::vector<StagedMove> MovesOf(const PatchList& list, const std::vector<std::size_t>& lines) {
  std::vector<StagedMove> moves;
  std::set<std::string> keys;
  for (const std::size_t line : lines) {
    const PatchEntry entry = list.Entry(line);
    // An entry listed twice word for word is one file, staged once.
    if (std::string key = StagedFiles::KeyOf(entry); keys.insert(key).second) {
      moves.push_back({entry.filename, std::move(key)});
    }
  }
  return moves;
}

}  // namespace

bool ThreadForDownLoad::FinishCommitLeft(const std::string& folder) {
  try {
    FinishLastCommit(folder);
    return true;
  } catch (const CommitRefused& e) {
    if (!preload) FailWithText(PatchMessage::InUse, e.name());
    return false;
  } catch (const platform::SystemError&) {
    if (!preload) {
      launcher.setStatus(msgError);
      RefreshStatusLabel();
    }
    return false;
  }
}

void ThreadForDownLoad::PruneStage() {
  // An announced pre-load's files wait here for its release; its own runs prune them. The
  // critical list may name less than the normal one, whose run prunes.
  if (!preload && (critical || !launcher.settings().preloadPatchlist.empty())) return;
  std::set<std::string> wanted;
  for (const std::size_t line : stagedLines_) wanted.insert(StagedFiles::KeyOf(listF.Entry(line)));
  for (std::size_t id = 0; id < ListWithUpdate.size(); ++id) {
    wanted.insert(StagedFiles::KeyOf(ListWithUpdate[id]));
  }
  stage_->Prune(wanted);
}

bool ThreadForDownLoad::RoomToStage(const std::string& folder) {
  staging_ = true;
  if (ListWithUpdate.empty()) return true;
  std::uint64_t needed = 0;
  std::uint64_t largestDownload = 0;
  for (std::size_t id = 0; id < ListWithUpdate.size(); ++id) {
    const PatchEntry entry = ListWithUpdate[id];
    needed += entry.size.value_or(0);
    largestDownload = std::max(largestDownload, entry.packed.value_or(0));
  }
  // Beside the staged files, a download on its way and one being unpacked.
  needed += 2 * largestDownload;
  std::uint64_t free = 0;
  try {
    free = platform::FreeSpace(folder);
  } catch (const platform::SystemError&) {
    return true;  // not known: the run finds out file by file
  }
  if (needed <= free) return true;
  const std::string amount = SizeText(static_cast<std::int64_t>(needed), 1);
  if (!preload && launcher.settings().fileByFileWhenShort) {
    record::Write(record::Kind::Step, "the changed files need " + amount + ", " +
                                          SizeText(static_cast<std::int64_t>(free), 1) +
                                          " are free: installed one by one as they come");
    staging_ = false;
    return true;
  }
  record::Write(record::Kind::Failure, std::string(preload ? "pre-load: " : "") +
                                           "the changed files need " + amount + ", only " +
                                           SizeText(static_cast<std::int64_t>(free), 1) +
                                           " are free: nothing is fetched");
  if (!preload)
    FailWithText(PatchMessage::NoSpace,
                 SizeText(static_cast<std::int64_t>(needed), launcher.getLanguage()));
  return false;
}

bool ThreadForDownLoad::PrepareStage() {
  try {
    stage_->Prepare();
    return true;
  } catch (const platform::SystemError& e) {
    record::Write(record::Kind::Failure,
                  std::string(preload ? "pre-load: " : "") + "nothing is fetched: " + e.what());
    if (!preload) {
      launcher.setStatus(msgError);
      RefreshStatusLabel();
    }
    return false;
  }
}

std::string ThreadForDownLoad::TargetOf(std::size_t id) const {
  if (!staging_) return {};
  return stage_->PathOf(StagedFiles::KeyOf(ListWithUpdate[id]));
}

void ThreadForDownLoad::Unpacked(std::size_t id) const {
  if (!staging_) return;
  try {
    stage_->Staged(ListWithUpdate[id]);
  } catch (const platform::SystemError& e) {
    // Installed all the same at the end of this run; a later run would fetch it again.
    record::Write(record::Kind::Step,
                  ListWithUpdate[id].filename + ": staged, not indexed: " + e.what());
  }
}

bool ThreadForDownLoad::CommitRelease(const std::vector<std::size_t>& lines) {
  const std::string folder = platform::CurrentDirectory();
  const std::vector<StagedMove> moves = MovesOf(listF, lines);
  try {
    CommitStaged(folder, moves);
  } catch (const CommitRefused& e) {
    record::Write(record::Kind::Failure,
                  "the release is not installed, its files stay staged: " + std::string(e.what()));
    FailWithText(PatchMessage::InUse, e.name());
    return false;
  } catch (const platform::SystemError& e) {
    // Before its journal nothing moved; after, going forward once more makes the release whole.
    if (!FinishAfterFailure(folder, e)) return false;
  }
  record::Write(record::Kind::Step,
                "installed: " + std::to_string(lines.size()) + " staged files, at once");
  RememberInstalled(folder, lines);
  std::set<std::string> keys;
  for (const StagedMove& move : moves) keys.insert(move.key);
  stage_->Installed(keys);
  PruneStage();
  return true;
}

bool ThreadForDownLoad::FinishAfterFailure(const std::string& folder,
                                           const platform::SystemError& failure) {
  std::string reason = failure.what();
  try {
    if (FinishLastCommit(folder)) return true;
    reason = "nothing was installed, its files stay staged: " + reason;
  } catch (const std::exception& again) {
    reason = "it is half installed, the next start finishes it: " + reason + "; " + again.what();
  }
  record::Write(record::Kind::Failure, "the release could not be installed: " + reason);
  launcher.setStatus(msgError);
  RefreshStatusLabel();
  return false;
}

void ThreadForDownLoad::RememberInstalled(const std::string& folder,
                                          const std::vector<std::size_t>& lines) {
  if (scanCacheFolder.empty()) return;
  const std::string cacheFile = ScanCache::FileFor(scanCacheFolder, folder);
  ScanCache cache = ScanCache::Load(cacheFile, folder);
  for (std::size_t line = 0; line < listF.size(); ++line) cache.Keep(listF.Name(line));
  for (const std::size_t line : lines) {
    const PatchEntry entry = listF.Entry(line);
    const std::optional<platform::FileStamp> staged = stage_->StampOf(StagedFiles::KeyOf(entry));
    const std::optional<std::uint32_t> crc = ParseCrc32(entry.original);
    if (!staged || !crc) continue;
    try {
      // Moved, not written: the file is the one checked when it was staged.
      const platform::FileStamp stamp =
          platform::File::OpenRead(PathIn(folder, entry.filename), platform::File::Share::ReadWrite)
              .Stamp();
      if (stamp != *staged) continue;
      ScanRecord record{stamp, *crc, std::nullopt};
      if (!entry.sha256.empty()) record.sha256 = Sha256Digest::FromHex(entry.sha256);
      cache.Remember(entry.filename, record);
    } catch (const platform::SystemError&) {
    }
  }
  try {
    cache.Save(cacheFile, folder);
  } catch (const platform::SystemError&) {
  }
}

}  // namespace kestrune

#include "StageCommit.h"

#include <cstdint>
#include <sstream>
#include <string_view>

#include "GameFolder.h"
#include "PatchNames.h"
#include "Platform.h"
#include "StagedFiles.h"
#include "record/DiagnosticRecord.h"

namespace kestrune {

namespace {

constexpr std::string_view kJournalHeader = "kestrune-journal 1";
constexpr std::string_view kJournalEnd = "end";
// Far beyond a journal of the longest list; a longer file is no journal.
constexpr std::uint64_t kLongestJournal = std::uint64_t{256} << 20;

// The paths of one move.
struct MovePaths {
  MovePaths(const std::string& gameFolder, const std::string& stage, const StagedMove& move)
      : target(PathIn(gameFolder, move.name)),
        staged(platform::ChildPath(stage, move.key)),
        aside(platform::ChildPath(stage, move.key + ".old")) {}
  std::string target;
  std::string staged;
  std::string aside;  // where the file it replaces waits until the commit is done
};

std::string JournalOf(const std::string& stage) {
  return platform::ChildPath(stage, std::string(kStageJournalName));
}

bool Exists(const std::string& path) {
  return platform::GetPathKind(path) != platform::PathKind::Missing;
}

// Nothing is moved through a link below the game folder, nor over a folder.
void CheckWay(const std::string& gameFolder, const StagedMove& move, const MovePaths& paths) {
  if (!NoLinkOnTheWay(gameFolder, move.name) || !MakeFoldersOnTheWay(gameFolder, move.name)) {
    throw CommitRefused(move.name, "a link, or a file where a folder belongs, is on its way");
  }
  if (platform::GetPathKind(paths.target) == platform::PathKind::Directory) {
    throw CommitRefused(move.name, "a folder stands where the file belongs");
  }
}

// Before anything moves: a file another program holds, a running program's image among them
// (which Windows lets be renamed, but not replaced), is left as it is, and so is the release.
void CheckReplaceable(const StagedMove& move, const MovePaths& paths) {
  try {
    platform::CheckReplaceable(paths.target);
  } catch (const platform::SystemError& e) {
    throw CommitRefused(move.name, e.what());
  }
}

// The staged file over its target, keeping what the file it replaces was allowed.
void MoveIn(const MovePaths& paths) {
  if (Exists(paths.aside)) platform::CopyPermissions(paths.aside, paths.staged);
  platform::ReplaceFile(paths.staged, paths.target);
}

// Puts back the files the first `count` moves set aside; false when one could not be.
bool PutBack(const std::vector<MovePaths>& paths, std::size_t count) {
  bool all = true;
  while (count-- > 0) {
    if (!Exists(paths[count].aside)) continue;
    try {
      platform::ReplaceFile(paths[count].aside, paths[count].target);
    } catch (const platform::SystemError&) {
      all = false;
    }
  }
  return all;
}

// Sets aside every file the moves replace; undoes it and throws CommitRefused when one cannot be.
void SetAside(const std::vector<StagedMove>& moves, const std::vector<MovePaths>& paths,
              const std::string& journal) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!Exists(paths[i].target)) continue;
    try {
      platform::ReplaceFile(paths[i].target, paths[i].aside);
    } catch (const platform::SystemError& e) {
      // When a file could not be put back, only going forward makes the folder whole: the
      // journal stays for the next start.
      if (PutBack(paths, i)) platform::RemoveFile(journal);
      throw CommitRefused(moves[i].name, e.what());
    }
  }
}

}  // namespace

std::string WriteJournal(const std::vector<StagedMove>& moves) {
  std::string text = std::string(kJournalHeader) + '\n';
  for (const StagedMove& move : moves) text += move.key + '\t' + move.name + '\n';
  return text + std::string(kJournalEnd) + '\n';
}

std::vector<StagedMove> ReadJournal(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kJournalHeader) return {};
  std::vector<StagedMove> moves;
  while (std::getline(lines, line)) {
    if (line == kJournalEnd) return lines.peek() == EOF ? moves : std::vector<StagedMove>{};
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) return {};
    StagedMove move{line.substr(tab + 1), line.substr(0, tab)};
    // A journal names only what a commit would: never a path out of the game folder.
    if (!IsSafePatchName(move.name) || move.key.empty() ||
        move.key.find_first_of("\\/:.") != std::string::npos) {
      return {};
    }
    moves.push_back(std::move(move));
  }
  return {};
}

void CommitStaged(const std::string& gameFolder, const std::vector<StagedMove>& moves) {
  const std::string stage = StagedFiles::FolderOf(gameFolder);
  std::vector<MovePaths> paths;
  for (const StagedMove& move : moves) {
    paths.emplace_back(gameFolder, stage, move);
    CheckWay(gameFolder, move, paths.back());
    CheckReplaceable(move, paths.back());
    if (platform::GetPathKind(paths.back().staged) != platform::PathKind::File) {
      throw CommitRefused(move.name, "its staged file is gone");
    }
    // What a commit that ended long ago left is no file of this one.
    platform::RemoveFile(paths.back().aside);
  }
  const std::string journal = JournalOf(stage);
  platform::ReplaceFileContents(journal, WriteJournal(moves));
  SetAside(moves, paths, journal);
  for (const MovePaths& move : paths) MoveIn(move);
  platform::RemoveFile(journal);
  for (const MovePaths& move : paths) platform::RemoveFile(move.aside);
}

bool LastInstallUnfinished(const std::string& gameFolder) {
  return platform::GetPathKind(JournalOf(StagedFiles::FolderOf(gameFolder))) ==
         platform::PathKind::File;
}

namespace {

bool FinishJournal(const std::string& gameFolder) {
  const std::string stage = StagedFiles::FolderOf(gameFolder);
  const std::string journal = JournalOf(stage);
  if (platform::IsLinkOrReparsePoint(stage) ||
      platform::GetPathKind(journal) != platform::PathKind::File) {
    return false;
  }
  const std::vector<StagedMove> moves =
      ReadJournal(platform::ReadFileContents(journal, kLongestJournal));
  if (moves.empty()) {
    platform::RemoveFile(journal);
    return false;
  }
  for (const StagedMove& move : moves) {
    const MovePaths paths(gameFolder, stage, move);
    if (platform::GetPathKind(paths.staged) != platform::PathKind::File) {
      // Moved in before the run ended: done. Gone from both places (something took the staged
      // file away): the old file goes back rather than be lost; the next run sees it differ.
      if (!Exists(paths.target) && Exists(paths.aside)) {
        platform::ReplaceFile(paths.aside, paths.target);
      }
      continue;
    }
    CheckWay(gameFolder, move, paths);
    try {
      MoveIn(paths);
    } catch (const platform::SystemError& e) {
      throw CommitRefused(move.name, e.what());
    }
  }
  platform::RemoveFile(journal);
  for (const StagedMove& move : moves) {
    platform::RemoveFile(MovePaths(gameFolder, stage, move).aside);
  }
  return true;
}

}  // namespace

bool FinishLastCommit(const std::string& gameFolder) {
  try {
    if (!FinishJournal(gameFolder)) return false;
  } catch (const std::exception& e) {
    record::Write(
        record::Kind::Failure,
        "the release a run left half installed cannot be installed now: " + std::string(e.what()));
    throw;
  }
  record::Write(record::Kind::Step, "the release a run left half installed is installed now");
  return true;
}

}  // namespace kestrune

#pragma once
// The commit of a staged release: every staged file moved over its game file, all of them or
// none. Before the first move a journal of the moves is written to the disk; a start that finds
// one finishes those moves first, so that after a crash or power cut the game folder holds the
// old release or the new one, never a mix. The files replaced are first moved aside, so that a
// file another program holds (which Windows will not replace) undoes the commit at once.

#include <stdexcept>
#include <string>
#include <vector>

namespace kestrune {

// A game file `name` (a safe patch-list name) and the key it is staged under.
struct StagedMove {
  std::string name;
  std::string key;
  bool operator==(const StagedMove&) const = default;
};

// A game file could not be replaced (another program holds it, a link or a folder is in the way):
// the game folder is as it was before the commit (CommitStaged), or as the killed commit left it
// (FinishLastCommit), and the staged files stay.
class CommitRefused : public std::runtime_error {
 public:
  CommitRefused(std::string name, const std::string& reason)
      : std::runtime_error(name + ": " + reason), name_(std::move(name)) {}
  const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
};

// Installs the staged files of `moves` into `gameFolder`. Throws CommitRefused with nothing
// installed (also for a file another program holds, or a running program); throws
// platform::SystemError when the journal cannot be written (nothing installed) or a move fails
// after the first was made (the journal stays for FinishLastCommit).
void CommitStaged(const std::string& gameFolder, const std::vector<StagedMove>& moves);

// Whether a commit's journal is in `gameFolder`'s staging folder: a run ended during it.
bool LastInstallUnfinished(const std::string& gameFolder);

// Finishes the commit a run that ended during it left in `gameFolder`: true when there was one.
// Throws CommitRefused when a file cannot be replaced now (the journal stays for the next try);
// platform::SystemError when the journal cannot be read or an old file not put back. A journal
// that does not read (never completed, damaged) is removed: its commit never began. A file whose
// staged copy is gone and that was not moved in gets its old version back. What it did, or why it
// could not, is in the record.
bool FinishLastCommit(const std::string& gameFolder);

// The moves of `journal`'s text; none when it is no complete journal.
std::vector<StagedMove> ReadJournal(const std::string& text);
std::string WriteJournal(const std::vector<StagedMove>& moves);

}  // namespace kestrune

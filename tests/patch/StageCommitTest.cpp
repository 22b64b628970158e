// The commit of a staged release: all files in or none, and a commit a run was killed during
// finished by the next start from its journal, whatever point the run reached.

#include "StageCommit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "StagedFiles.h"
#include "TestSupport.h"
#ifdef _WIN32
#include "WindowsSupport.h"
#endif

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

// A game folder at release 1 (a.dat, sub\b.dat, c.dat) with release 2 staged (c.dat unchanged,
// new.dat added).
struct StagedFolder {
  StagedFolder() {
    fs::create_directories(fs::path(Game("sub")));
    WriteFile(Game("a.dat"), "a1");
    WriteFile(Game("sub/b.dat"), "b1");
    WriteFile(Game("c.dat"), "c1");
    fs::create_directories(fs::path(Game("kestrune.stage")));
    for (const auto& [name, content] : kRelease2) {
      if (name == "c.dat") continue;
      moves.push_back({name, Key(name)});
      WriteFile(Stage(Key(name)), content);
    }
  }
  std::string Game(const std::string& name) const { return dir.file("game/" + name); }
  std::string Stage(const std::string& key) const { return Game("kestrune.stage/" + key); }
  static std::string Key(const std::string& name) {
    PatchEntry entry;
    entry.filename = name;
    return StagedFiles::KeyOf(entry);
  }
  std::string Folder() const { return dir.file("game"); }
  std::string Journal() const { return Game("kestrune.stage/journal"); }

  // The game's files (the staging folder apart) with their contents.
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(Folder()))) {
      const fs::path relative = fs::relative(entry.path(), fs::path(Folder()));
      if (entry.is_regular_file() && *relative.begin() != "kestrune.stage") {
        files[relative.generic_string()] = ReadFile(test::Utf8(entry.path()));
      }
    }
    return files;
  }
  std::vector<std::string> StageNames() const {
    std::vector<std::string> names;
    if (!fs::exists(fs::path(Game("kestrune.stage")))) return names;
    for (const auto& entry : fs::directory_iterator(fs::path(Game("kestrune.stage")))) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  const std::map<std::string, std::string> kRelease1 = {
      {"a.dat", "a1"}, {"sub/b.dat", "b1"}, {"c.dat", "c1"}};
  const std::map<std::string, std::string> kRelease2 = {
      {"a.dat", "a2"}, {"sub/b.dat", "b2"}, {"c.dat", "c1"}, {"new.dat", "n2"}};
  test::TempDir dir;
  std::vector<StagedMove> moves;
};

class StageCommitTest : public ::testing::Test, public StagedFolder {};

TEST_F(StageCommitTest, ACommitInstallsEveryStagedFileAndLeavesNoJournal) {
#ifndef _WIN32
  fs::permissions(fs::path(Game("a.dat")), fs::perms::owner_all);  // an executable game file
#endif
  CommitStaged(Folder(), moves);

  EXPECT_EQ(Tree(), kRelease2);
  EXPECT_TRUE(StageNames().empty()) << "no journal, nothing set aside, nothing staged";
#ifndef _WIN32
  EXPECT_EQ(fs::status(fs::path(Game("a.dat"))).permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec)
      << "a replaced file keeps its permission bits";
#endif
  EXPECT_FALSE(FinishLastCommit(Folder())) << "nothing left to finish";
}

// A file that cannot be replaced undoes the commit: the old release, every staged file kept.
TEST_F(StageCommitTest, AFileThatCannotBeReplacedUndoesTheCommit) {
  {
#ifdef _WIN32
    // As a running game holds its files.
    const test::HeldWithoutSharing held{fs::path(test::Utf8Path(Game("sub/b.dat")))};
#else
    // What takes its place while it is set aside cannot be moved over: a folder with a file in
    // it.
    fs::create_directories(fs::path(Stage(Key("sub/b.dat") + ".old")) / "x");
#endif
    try {
      CommitStaged(Folder(), moves);
      ADD_FAILURE() << "the commit went through";
    } catch (const CommitRefused& e) {
      EXPECT_EQ(e.name(), "sub/b.dat");
    }
  }
  EXPECT_EQ(Tree(), kRelease1);
  EXPECT_FALSE(fs::exists(fs::path(Journal())));
  for (const StagedMove& move : moves) {
    EXPECT_EQ(ReadFile(Stage(move.key)), kRelease2.at(move.name)) << move.name << " stays staged";
  }
}

// The points a run can be killed at, each left as the commit left it: the next start finishes
// the commit, and the folder is release 2.
TEST_F(StageCommitTest, TheNextStartFinishesACommitKilledAtAnyPoint) {
  for (std::size_t movedIn = 0; movedIn <= moves.size(); ++movedIn) {
    for (const bool setAside : {false, true}) {
      SCOPED_TRACE("moved in " + std::to_string(movedIn) +
                   (setAside ? ", the rest set aside" : ""));
      StagedFolder state;
      WriteFile(state.Journal(), WriteJournal(state.moves));
      for (std::size_t i = 0; i < state.moves.size(); ++i) {
        const std::string target = state.Game(state.moves[i].name);
        const std::string staged = state.Stage(state.moves[i].key);
        if (i < movedIn) {
          if (fs::exists(fs::path(target))) {
            fs::rename(fs::path(target), fs::path(staged + ".old"));
          }
          fs::rename(fs::path(staged), fs::path(target));
        } else if (setAside && fs::exists(fs::path(target))) {
          fs::rename(fs::path(target), fs::path(staged + ".old"));
        }
      }

      EXPECT_TRUE(FinishLastCommit(state.Folder()));

      EXPECT_EQ(state.Tree(), kRelease2);
      EXPECT_TRUE(state.StageNames().empty());
    }
  }
}

// A staged file taken away after the kill (a virus scanner's quarantine) while its old file was
// set aside: the old file goes back rather than be lost, and the rest is finished.
TEST_F(StageCommitTest, AStagedFileGoneAfterTheKillGetsItsOldFileBack) {
  WriteFile(Journal(), WriteJournal(moves));
  for (const StagedMove& move : moves) {
    if (fs::exists(fs::path(Game(move.name)))) {
      fs::rename(fs::path(Game(move.name)), fs::path(Stage(move.key) + ".old"));
    }
  }
  fs::remove(fs::path(Stage(Key("a.dat"))));

  EXPECT_TRUE(FinishLastCommit(Folder()));

  std::map<std::string, std::string> expected = kRelease2;
  expected["a.dat"] = "a1";
  EXPECT_EQ(Tree(), expected);
  EXPECT_TRUE(StageNames().empty());
}

// A journal written only in part (never renamed into place) or damaged names no commit: it is
// removed and the folder stays as it is.
TEST_F(StageCommitTest, AJournalThatDoesNotReadIsNoCommit) {
  const std::string whole = WriteJournal(moves);
  for (const std::string& text :
       {whole.substr(0, whole.size() - 4), std::string("kestrune-journal 1\nend\n"),
        std::string("kestrune-journal 1\n") + moves[0].key + "\t..\\outside.dat\nend\n",
        std::string("kestrune-journal 1\n../x\ta.dat\nend\n"), std::string("garbage")}) {
    SCOPED_TRACE(text);
    WriteFile(Journal(), text);
    EXPECT_FALSE(FinishLastCommit(Folder()));
    EXPECT_FALSE(fs::exists(fs::path(Journal())));
    EXPECT_EQ(Tree(), kRelease1);
  }
  EXPECT_EQ(ReadJournal(whole), moves);
}

// A file that cannot be replaced at the next start keeps the journal, for the start after.
TEST_F(StageCommitTest, AKilledCommitThatCannotBeFinishedNowKeepsItsJournal) {
  WriteFile(Journal(), WriteJournal(moves));
  {
#ifdef _WIN32
    const test::HeldWithoutSharing held{fs::path(test::Utf8Path(Game("sub/b.dat")))};
#else
    fs::remove(fs::path(Game("sub/b.dat")));
    fs::create_directories(fs::path(Game("sub/b.dat")) / "x");
#endif
    EXPECT_THROW(FinishLastCommit(Folder()), CommitRefused);
    EXPECT_TRUE(fs::exists(fs::path(Journal())));
  }
#ifndef _WIN32
  fs::remove_all(fs::path(Game("sub/b.dat")));
#endif
  EXPECT_TRUE(FinishLastCommit(Folder()));
  EXPECT_EQ(Tree(), kRelease2);
}

}  // namespace
}  // namespace kestrune

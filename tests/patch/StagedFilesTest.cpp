// The staging place: a staged file is taken only as it was when staged, and what no list wants
// any more goes, with whatever killed runs left beside it.

#include "StagedFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "TestSupport.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

PatchEntry Entry(const std::string& name, const std::string& crc) {
  PatchEntry entry;
  entry.filename = name;
  entry.original = crc;
  entry.size = 4;
  entry.sha256 = std::string(64, 'a');
  return entry;
}

TEST(StagedFiles, AFileIsHeldOnlyAsItWasStagedAndUnderAllItsEntrySays) {
  test::TempDir dir;
  StagedFiles stage(test::Utf8(dir.path()));
  stage.Prepare();
  const PatchEntry entry = Entry("data\\a.bin", "0000000A");
  EXPECT_FALSE(stage.Holds(entry));
  test::WriteFile(stage.PathOf(StagedFiles::KeyOf(entry)), "data");
  EXPECT_FALSE(stage.Holds(entry)) << "not indexed: a run was killed before it checked the file";
  stage.Staged(entry);
  EXPECT_TRUE(stage.Holds(entry));
  EXPECT_TRUE(StagedFiles(test::Utf8(dir.path())).Holds(entry)) << "the index outlives the run";

  // Another entry of the same name (other CRC-32, size or SHA-256) is another file.
  PatchEntry other = entry;
  for (const auto change :
       {+[](PatchEntry& e) { e.original = "0000000B"; }, +[](PatchEntry& e) { e.size = 5; },
        +[](PatchEntry& e) { e.sha256 = std::string(64, 'b'); },
        +[](PatchEntry& e) { e.filename = "data\\b.bin"; }}) {
    other = entry;
    change(other);
    EXPECT_FALSE(stage.Holds(other));
  }

  // Changed since, even at the same size (its time moved on, as the clock may not have yet).
  const fs::path path = test::Utf8Path(stage.PathOf(StagedFiles::KeyOf(entry)));
  const auto time = fs::last_write_time(path);
  test::WriteFile(test::Utf8(path), "DATA");
  fs::last_write_time(path, time + std::chrono::seconds(2));
  EXPECT_FALSE(StagedFiles(test::Utf8(dir.path())).Holds(entry));
}

// An index line a killed run wrote only in part is no record: that file comes again.
TEST(StagedFiles, ATornLastIndexLineIsNoRecord) {
  test::TempDir dir;
  StagedFiles stage(test::Utf8(dir.path()));
  stage.Prepare();
  const PatchEntry whole = Entry("a.bin", "0000000A"), torn = Entry("b.bin", "0000000B");
  for (const PatchEntry& entry : {whole, torn}) {
    test::WriteFile(stage.PathOf(StagedFiles::KeyOf(entry)), "data");
    stage.Staged(entry);
  }
  const std::string index = stage.PathOf("staged");
  const std::string text = test::ReadFile(index);
  test::WriteFile(index, text.substr(0, text.size() - 3));

  // Lines are appended as files are staged: the torn one is the last file's.
  const StagedFiles again(test::Utf8(dir.path()));
  EXPECT_TRUE(again.Holds(whole));
  EXPECT_FALSE(again.Holds(torn));
}

TEST(StagedFiles, PruneKeepsTheWantedAndRemovesTheRestAndAtLastTheFolder) {
  test::TempDir dir;
  StagedFiles stage(test::Utf8(dir.path()));
  stage.Prepare();
  const PatchEntry kept = Entry("a.bin", "0000000A"), gone = Entry("b.bin", "0000000B");
  for (const PatchEntry& entry : {kept, gone}) {
    test::WriteFile(stage.PathOf(StagedFiles::KeyOf(entry)), "data");
    stage.Staged(entry);
  }
  // What an unpacking and a commit that were killed left beside them.
  test::WriteFile(stage.PathOf(StagedFiles::KeyOf(kept) + "~kestrune.tmp"), "half");
  test::WriteFile(stage.PathOf(StagedFiles::KeyOf(gone) + "~kestrune.tmp"), "half");
  test::WriteFile(stage.PathOf(StagedFiles::KeyOf(gone) + ".old"), "old");
  test::WriteFile(stage.PathOf("stray"), "?");

  stage.Prune({StagedFiles::KeyOf(kept)});

  std::set<std::string> left;
  for (const auto& file : fs::directory_iterator(fs::path(stage.Folder()))) {
    left.insert(file.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{StagedFiles::KeyOf(kept),
                                         StagedFiles::KeyOf(kept) + "~kestrune.tmp", "staged"}));
  EXPECT_TRUE(StagedFiles(test::Utf8(dir.path())).Holds(kept));
  EXPECT_FALSE(StagedFiles(test::Utf8(dir.path())).Holds(gone));

  stage.Prune({});
  EXPECT_FALSE(fs::exists(fs::path(stage.Folder()))) << "nothing staged: no folder";
}

}  // namespace
}  // namespace kestrune

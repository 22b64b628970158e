// Pre-loads end to end: the next release published beside the current one (--preload), then made
// current on patch day by an ordinary run, checked with the real minisign, zstd and launcher.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "PublishFixture.h"
#include "TestSupport.h"

namespace kestrune {
namespace {

using test::ReadFile;
using test::WriteFile;

// The files below `root`, "/" separated.
std::set<std::string> FilesBelow(const fs::path& root) {
  std::set<std::string> names;
  for (const auto& [name, bytes] : test::Tree(root)) names.insert(name);
  return names;
}

// The `attribute` of `name`'s entry in the list at `list`.
std::string ListedAttribute(const fs::path& list, const std::string& name,
                            const std::string& attribute) {
  XmlDocument doc;
  doc.Parse(ReadFile(list.string()));
  std::vector<XmlElement> archives;
  doc.Root().FindElements("archive", archives);
  for (const XmlElement& a : archives) {
    if (a.Attribute("filename") == name) return a.Attribute(attribute);
  }
  return "(not listed)";
}

// Release 1 published and signed (serial 1) in OUT_DIR; release 2 in the release folder changes
// big.bin and sub/text.txt, keeps same.txt, adds new.bin and drops gone.txt.
class PreloadTest : public SigningTest {
 protected:
  void SetUp() override {
    SigningTest::SetUp();
    ASSERT_EQ(Keygen({"--unencrypted", pub(), key()}).exitCode, 0);
    first = {{"big.bin", GameLike(24, 1)},
             {"sub/text.txt", GameLike(2, 2)},
             {"same.txt", "same in both"},
             {"gone.txt", "only in release 1"}};
    second = first;
    second.erase("gone.txt");
    second["big.bin"] = ChangeBlocks(first["big.bin"], 8, 7);
    second["sub/text.txt"].replace(100, 12, "changed line");
    second["new.bin"] = test::Bytes(10000, 9);
    Write(releaseOne(), first);
    Write(release(), second);
    const test::ChildResult published = Publish({"--sign", key()}, false, releaseOne());
    ASSERT_EQ(published.exitCode, 0) << published.err;
    bigDelta = "big.bin." + Crc32Of(releaseOne() / "big.bin") + ".zst";
    textDelta = "sub/text.txt." + Crc32Of(releaseOne() / "sub/text.txt") + ".zst";
  }

  fs::path releaseOne() const { return tmp.path() / "release1"; }
  std::string at(const std::string& path) const { return (out() / path).string(); }

  static void Write(const fs::path& folder, const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files) {
      fs::create_directories((folder / name).parent_path());
      WriteFile((folder / name).string(), bytes);
    }
  }

  // The launcher's environment with the test key, as a launcher built with it.
  std::map<std::string, std::optional<std::string>> WithKey() const {
    const std::string text = ReadFile(pub());
    const std::size_t line = text.find('\n') + 1;
    return {{"KESTRUNE_PUBLIC_KEY", text.substr(line, text.find('\n', line) - line)}};
  }

  void GameAtReleaseOne() {
    fs::remove_all(game());
    Write(game(), first);
  }

  // The two lists in `folder` of OUT_DIR, each with its signature and the name its stamp gives.
  std::vector<std::array<std::string, 3>> Documents(const std::string& folder) const {
    std::vector<std::array<std::string, 3>> documents;
    for (const char* list : {"patchlist.xml", "criticalpatchlist.xml"}) {
      documents.push_back({at(folder + list), at(folder + list + ".minisig"), list});
    }
    return documents;
  }

  std::map<std::string, std::string> first, second;
  std::string bigDelta, textDelta;
};

TEST_F(PreloadTest, APreloadGoesBesideTheCurrentReleaseWhoseListsAndFilesStayAsTheyWere) {
  const std::string settingsBefore = ReadFile(at("pts/Settings.xml"));
  const auto filesBefore = Snapshot(out() / "files");
  const std::string normal = ReadFile(at("patchlist.xml"));
  const std::string critical = ReadFile(at("criticalpatchlist.xml"));

  const auto before = Snapshot(out());
  const test::ChildResult dry = Publish({"--sign", key(), "--preload", "--dry-run"});
  ASSERT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_NE(dry.out.find("preload/criticalpatchlist.xml to write"), std::string::npos) << dry.out;
  EXPECT_EQ(Snapshot(out()), before);

  const test::ChildResult preloaded = Publish({"--sign", key(), "--preload"});
  ASSERT_EQ(preloaded.exitCode, 0) << preloaded.err;
  EXPECT_EQ(Snapshot(out() / "files"), filesBefore);
  EXPECT_EQ(ReadFile(at("patchlist.xml")), normal);
  EXPECT_EQ(ReadFile(at("criticalpatchlist.xml")), critical);
  // The current release's settings, with the pre-load announced beside them.
  std::string expected = settingsBefore;
  expected.insert(expected.find("</settings>"),
                  "  <preloadPatchlistURL>" + nginx->Url("/preload/criticalpatchlist.xml") +
                      "</preloadPatchlistURL>\n  <preloadPatchListFolder>" +
                      nginx->Url("/preload/files/") + "</preloadPatchListFolder>\n");
  EXPECT_EQ(ReadFile(at("pts/Settings.xml")), expected);

  // Release 2's lists; under preload/files/ what changed, with its delta from release 1. The
  // file both share is the current release's.
  const fs::path preloadList = out() / "preload/criticalpatchlist.xml";
  EXPECT_EQ(ListNames(preloadList),
            (std::set<std::string>{"big.bin", "new.bin", "same.txt", "sub\\text.txt"}));
  EXPECT_EQ(ReadFile(at("preload/patchlist.xml")), ReadFile(preloadList.string()));
  EXPECT_EQ(FilesBelow(out() / "preload/files"),
            (std::set<std::string>{"big.bin.lzma", bigDelta, "new.bin.lzma", "sub/text.txt.lzma",
                                   textDelta}));
  EXPECT_EQ(ListedAttribute(preloadList, "same.txt", "packed"),
            std::to_string(fs::file_size(out() / "files/same.txt.lzma")));
  for (const std::string name : {"big.bin", "sub/text.txt"}) {
    const fs::path old = releaseOne() / name;
    const fs::path decoded = tmp.path() / "decoded";
    test::CommandOutput("zstd -q -d -f --long=31 --patch-from='" + old.string() + "' '" +
                        at("preload/files/" + name + "." + Crc32Of(old) + ".zst") + "' -o '" +
                        decoded.string() + "'");
    EXPECT_TRUE(ReadFile(decoded.string()) == second.at(name)) << name;
  }

  // Every document carries the run's serial, the current lists too.
  std::vector<std::array<std::string, 3>> documents = Documents("");
  for (const auto& d : Documents("preload/")) documents.push_back(d);
  documents.push_back({at("pts/Settings.xml"), at("pts/Settings.xml.minisig"), "Settings.xml"});
  ExpectSigned(documents, 2);

  // So a launcher with the key that takes the new settings takes the current list as well.
  GameAtReleaseOne();
  Fetched();
  const test::ChildResult launched = Launch(WithKey());
  EXPECT_EQ(launched.exitCode, 0) << launched.out << launched.err;
  std::map<std::string, std::string> untouched = first;
  untouched["kestrune.lock"] = "";
  std::map<std::string, std::string> installed = test::Tree(game());
  // What the pre-load staged is the launcher's own, beside the game.
  std::erase_if(installed,
                [](const auto& file) { return file.first.rfind("kestrune.stage", 0) == 0; });
  EXPECT_TRUE(installed == untouched);
  EXPECT_EQ(Fetched(), std::vector<std::string>{});
}

TEST_F(PreloadTest, PatchDayTakesThePreloadsFilesAndDeltasAndRemovesThePreload) {
  // Packed at preset 0, the patch day at 6: a file packed again would not keep its bytes.
  ASSERT_EQ(Publish({"--sign", key(), "--preload", "-0"}).exitCode, 0);
  const std::map<std::string, std::string> preloaded = test::Tree(out() / "preload/files");
  const fs::path fresh = tmp.path() / "fresh";
  ASSERT_EQ(test::RunChild({KESTRUNE_PUBLISH, release().string(), fresh.string(), "--base-url",
                            nginx->Url("")},
                           tmp.path(), {}, tmp.path())
                .exitCode,
            0);
  EXPECT_FALSE(test::Tree(fresh / "files").at("big.bin.lzma") == preloaded.at("big.bin.lzma"));

  const auto before = Snapshot(out());
  const test::ChildResult dry = Publish({"--sign", key(), "--delta-releases", "1", "--dry-run"});
  ASSERT_EQ(dry.exitCode, 0) << dry.err;
  const std::string plan = "\n" + dry.out;
  EXPECT_NE(plan.find("\ntake big.bin from the pre-load\n"), std::string::npos) << dry.out;
  EXPECT_EQ(plan.find("\npack "), std::string::npos) << dry.out;
  EXPECT_NE(dry.err.find("(the pre-load of this release, now current) would be removed"),
            std::string::npos)
      << dry.err;
  EXPECT_EQ(Snapshot(out()), before);

  const test::ChildResult patchDay = Publish({"--sign", key(), "--delta-releases", "1"});
  ASSERT_EQ(patchDay.exitCode, 0) << patchDay.err;
  EXPECT_NE(patchDay.out.find("\ntaken from the pre-load, not packed or made again: 3 files, 2 "
                              "deltas\n"),
            std::string::npos)
      << patchDay.out;
  EXPECT_NE(patchDay.err.find("note: \"" + at("preload") +
                              "\" (the pre-load of this release, now current) removed"),
            std::string::npos)
      << patchDay.err;
  EXPECT_FALSE(fs::exists(out() / "preload"));
  const std::map<std::string, std::string> published = test::Tree(out() / "files");
  for (const auto& [name, bytes] : preloaded) {
    EXPECT_TRUE(published.count(name) && published.at(name) == bytes) << name;
  }
  EXPECT_EQ(ReadFile(at("pts/Settings.xml")).find("preload"), std::string::npos);
  std::vector<std::array<std::string, 3>> documents = Documents("");
  documents.push_back({at("pts/Settings.xml"), at("pts/Settings.xml.minisig"), "Settings.xml"});
  ExpectSigned(documents, 3);

  // A launcher at release 1 comes to release 2 by what was taken.
  GameAtReleaseOne();
  Fetched();
  const test::ChildResult launched = Launch(WithKey());
  EXPECT_EQ(launched.exitCode, 0) << launched.out << launched.err;
  std::map<std::string, std::string> updated = second;
  updated["gone.txt"] = first.at("gone.txt");  // the launcher leaves files no list names
  updated["kestrune.lock"] = "";
  EXPECT_TRUE(test::Tree(game()) == updated);
  const std::vector<std::string> fetched = Fetched();
  EXPECT_EQ(std::set<std::string>(fetched.begin(), fetched.end()),
            (std::set<std::string>{bigDelta + " 200", textDelta + " 200", "new.bin.lzma 200"}));
}

TEST_F(PreloadTest, APreloadNeedsACurrentRelease) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    std::string expect;  // in stderr
  };
  const std::vector<Case> cases = {
      {"an empty folder", {}, "holds no current release (no pts/Settings.xml)"},
      {"settings without a list",
       [](const fs::path& dir) {
         fs::create_directories(dir / "pts");
         WriteFile((dir / "pts/Settings.xml").string(), "<settings/>");
       },
       "holds no current release (neither list)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = tmp.path() / "other";
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.prepare) c.prepare(dir);
    const auto before = test::Tree(dir);
    for (const bool dryRun : {false, true}) {
      std::vector<std::string> argv = {KESTRUNE_PUBLISH, release().string(), dir.string(),
                                       "--base-url",     nginx->Url(""),     "--preload"};
      if (dryRun) argv.push_back("--dry-run");
      const test::ChildResult refused = test::RunChild(argv, tmp.path(), {}, tmp.path());
      EXPECT_EQ(refused.exitCode, 2) << "dry run " << dryRun;
      EXPECT_NE(refused.err.find(c.expect + ": publish the current release into it first"),
                std::string::npos)
          << refused.err;
      EXPECT_EQ(test::Tree(dir), before);
    }
  }
}

TEST_F(PreloadTest, ANewerPreloadReplacesAnEarlierOneAndAnOrdinaryRunDropsIt) {
  // Release 3 takes sub/text.txt back to release 1's and drops new.bin: a newer pre-load of the
  // critical list alone replaces release 2's whole.
  ASSERT_EQ(Publish({"--sign", key(), "--preload"}).exitCode, 0);
  std::map<std::string, std::string> third = second;
  third.erase("new.bin");
  third["sub/text.txt"] = first.at("sub/text.txt");
  const fs::path releaseThree = tmp.path() / "release3";
  Write(releaseThree, third);
  const auto kept = Stamps(out() / "preload/files");
  const test::ChildResult critical =
      Publish({"--sign", key(), "--preload", "--critical"}, false, releaseThree);
  ASSERT_EQ(critical.exitCode, 0) << critical.err;
  EXPECT_EQ(FilesBelow(out() / "preload"),
            (std::set<std::string>{"criticalpatchlist.xml", "criticalpatchlist.xml.minisig",
                                   "files/big.bin.lzma", "files/" + bigDelta}));
  // big.bin is as the earlier pre-load has it: neither packed nor its delta made again.
  for (const std::string& name : {std::string("big.bin.lzma"), bigDelta}) {
    EXPECT_EQ(Stamps(out() / "preload/files").at(name), kept.at(name)) << name;
  }
  const std::string url = "<preloadPatchlistURL>" + nginx->Url("/preload/");
  EXPECT_NE(ReadFile(at("pts/Settings.xml")).find(url + "criticalpatchlist.xml<"),
            std::string::npos);
  ASSERT_EQ(Publish({"--sign", key(), "--preload", "--normal"}, false, releaseThree).exitCode, 0);
  EXPECT_FALSE(fs::exists(out() / "preload/criticalpatchlist.xml"));
  EXPECT_NE(ReadFile(at("pts/Settings.xml")).find(url + "patchlist.xml<"), std::string::npos);

  // An ordinary run of another release drops the pre-load, and says so.
  const test::ChildResult other = Publish({"--sign", key()}, false, releaseOne());
  ASSERT_EQ(other.exitCode, 0) << other.err;
  EXPECT_NE(other.err.find("note: \"" + at("preload") +
                           "\" (the pre-load of another release) removed: Settings.xml announces "
                           "no pre-load"),
            std::string::npos)
      << other.err;
  EXPECT_FALSE(fs::exists(out() / "preload"));
  EXPECT_EQ(ReadFile(at("pts/Settings.xml")).find("preload"), std::string::npos);
}

}  // namespace
}  // namespace kestrune

// Staged releases end to end: the console launcher against nginx, brought from release 1 to
// release 2 published by kestrune-publish. The game folder is always one whole release: whatever
// moment the launcher is killed at, a cancel keeps what was staged, a commit left half done is
// finished before anything is fetched, and a pre-loaded release is installed without a download.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "GameLike.h"
#include "NginxServer.h"
#include "StageCommit.h"
#include "StagedFiles.h"
#include "TestSupport.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

// Two releases of a game-like folder: release 2 changes a few blocks of every third file (so
// deltas serve them), replaces every fifth whole, and adds three.
Tree Release(int release) {
  std::mt19937 random(7);
  Tree files;
  for (int i = 0; i < 36; ++i) {
    std::string data = test::GameLike(2 + static_cast<std::size_t>(i % 4), random);
    const std::string name = "data/f" + std::to_string(i) + ".bin";
    // Its own random numbers: the files after it stay as they were.
    std::mt19937 changes(100 + static_cast<unsigned>(i));
    if (release == 2 && i % 3 == 0) {
      data.replace(data.size() / 3, 9000, test::Bytes(9000, 100 + static_cast<unsigned>(i)));
    } else if (release == 2 && i % 5 == 0) {
      data = test::GameLike(3, changes);
    }
    files[name] = data;
  }
  if (release == 2) {
    for (int i = 0; i < 3; ++i) {
      std::mt19937 added(200 + static_cast<unsigned>(i));
      files["new/n" + std::to_string(i) + ".bin"] = test::GameLike(2, added);
    }
  }
  return files;
}

void WriteTree(const fs::path& folder, const Tree& tree) {
  for (const auto& [name, content] : tree) {
    fs::create_directories((folder / name).parent_path());
    test::WriteFile((folder / name).string(), content);
  }
}

// The game's files: what the launcher keeps of its own (its lock, the staging folder, the
// downloads it may resume) apart.
Tree GameTree(const fs::path& game) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(game)) {
    const std::string name = fs::relative(entry.path(), game).generic_string();
    const std::string file = entry.path().filename().string();
    if (!entry.is_regular_file() || name.rfind("kestrune.", 0) == 0 ||
        file.find(".lzma") != std::string::npos || file.find(".zst") != std::string::npos) {
      continue;
    }
    tree[name] = test::ReadFile(entry.path().string());
  }
  return tree;
}

// The contents of the files staged and not installed.
std::multiset<std::string> StagedContents(const fs::path& game) {
  std::multiset<std::string> contents;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(game / "kestrune.stage", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == 32) contents.insert(test::ReadFile(entry.path().string()));
  }
  return contents;
}

// The files of `release` by their content.
std::map<std::string, std::string> NamesByContent(const Tree& release) {
  std::map<std::string, std::string> names;
  for (const auto& [name, content] : release) names[content] = name;
  return names;
}

class StagedRelease : public ::testing::Test {
 protected:
  StagedRelease() {
    test::NginxServer::Options options;
    options.root = www;
    // Files slow enough that a run lasts a few seconds, and its moments can be told apart (nginx
    // sends a second's worth at once).
    options.serverDirectives =
        "    access_log " + log.string() + " uris;\n    location /files/ { limit_rate 24k; }";
    options.httpDirectives = "  log_format uris '$status $uri';";
    nginx = std::make_unique<test::NginxServer>(tmp.path() / "nginx", options);
    WriteTree(tmp.path() / "release1", release1);
    WriteTree(tmp.path() / "release2", release2);
  }

  // Publishes `release` (1 or 2) into www with `options`; release 2 with deltas from release 1
  // when `deltas`.
  void Publish(int release, const std::vector<std::string>& options = {}, bool deltas = true) {
    std::vector<std::string> argv = {KESTRUNE_PUBLISH, "--base-url", nginx->Url("/"), "-0"};
    argv.insert(argv.end(), options.begin(), options.end());
    if (release == 2 && deltas) {
      argv.insert(argv.end(), {"--delta-from", (tmp.path() / "release1").string()});
    }
    argv.push_back((tmp.path() / ("release" + std::to_string(release))).string());
    argv.push_back(www.string());
    const test::ChildResult published = test::RunChild(argv, tmp.path(), {}, tmp.path());
    ASSERT_EQ(published.exitCode, 0) << published.err;
  }

  fs::path NewGame(const Tree& at) {
    const fs::path game = tmp.path() / ("game" + std::to_string(++games));
    WriteTree(game, at);
    return game;
  }

  // By staged key: whether the file comes by a delta.
  const std::map<std::string, bool>& DeltaKeys() {
    if (delta.empty()) {
      for (const PatchEntry& entry :
           ReadPatchEntries(test::ReadFile((www / "criticalpatchlist.xml").string()))) {
        delta[StagedFiles::KeyOf(entry)] = !entry.deltas.empty();
      }
    }
    return delta;
  }

  // Whether a delta's application (`byDelta`) or a .lzma's unpacking writes its output in the
  // staging folder.
  bool Unpacking(const fs::path& game, bool byDelta) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(game / "kestrune.stage", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find("~kestrune.") != std::string::npos &&
          DeltaKeys().at(name.substr(0, 32)) == byDelta) {
        return true;
      }
    }
    return false;
  }

  // What the folder shows the run was doing when it died.
  std::string Moment(const fs::path& game) {
    if (fs::exists(game / "kestrune.stage" / "journal")) return "in the commit";
    if (GameTree(game) == release2) return "after the commit";
    bool unpacking = false, applying = false, downloading = false;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(game, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find("~kestrune.") != std::string::npos) {
        (DeltaKeys().at(name.substr(0, 32)) ? applying : unpacking) = true;
      } else if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) {
        downloading = true;
      }
    }
    if (applying) return "applying a delta";
    if (unpacking) return "unpacking a .lzma";
    if (downloading) return "downloading";
    return StagedContents(game).empty() ? "before anything was fetched" : "between files";
  }

  std::map<std::string, std::optional<std::string>> Env(
      const std::string& settingsHost = "") const {
    return {{"KESTRUNE_HEADLESS", "1"},
            {"KESTRUNE_SETTINGS_HOST",
             settingsHost.empty() ? "127.0.0.1:" + std::to_string(nginx->port()) : settingsHost},
            {"XDG_CONFIG_HOME", (tmp.path() / "config").string()}};
  }

  test::ChildResult RunLauncher(const fs::path& game, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {KESTRUNE_UPDATER};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunChild(argv, game, Env(), tmp.path());
  }

  // The next start of a launcher whose settings host does not answer: it fetches nothing, so
  // the folder is what finishing a left commit made of it.
  void StartWithoutServer(const fs::path& game) {
    const test::ChildResult start =
        test::RunChild({KESTRUNE_UPDATER}, game, Env("127.0.0.1:1"), tmp.path());
    EXPECT_NE(start.err.find("Error! Please try again later!1"), std::string::npos) << start.err;
  }

  // How the folders of killed runs ended once the next start had finished what it found.
  struct Endings {
    // The next start of `game`, then which release it holds; a failure when neither.
    void After(StagedRelease& test, const fs::path& game, const Tree& one, const Tree& two) {
      test.StartWithoutServer(game);
      EXPECT_FALSE(fs::exists(game / "kestrune.stage" / "journal"));
      const Tree after = GameTree(game);
      if (after == one) {
        ++release1;
      } else if (after == two) {
        ++release2;
      } else {
        ADD_FAILURE() << "the folder is neither release 1 nor release 2";
      }
    }
    int release1 = 0;
    int release2 = 0;
  };

  // The URIs nginx answered since line `from` of its log, with their status.
  std::vector<std::pair<int, std::string>> Requests(std::size_t from = 0) const {
    std::vector<std::pair<int, std::string>> requests;
    if (!fs::exists(log)) return requests;
    const std::vector<std::string> lines = test::Lines(test::ReadFile(log.string()));
    for (std::size_t i = from; i < lines.size(); ++i) {
      std::istringstream words(lines[i]);
      int status = 0;
      std::string uri;
      words >> status >> uri;
      requests.emplace_back(status, uri);
    }
    return requests;
  }
  std::size_t LogLines() const { return Requests().size(); }

  test::TempDir tmp;
  const fs::path www = tmp.path() / "www";
  const fs::path log = tmp.path() / "access.log";
  const Tree release1 = Release(1);
  const Tree release2 = Release(2);
  std::unique_ptr<test::NginxServer> nginx;
  int games = 0;
  std::map<std::string, bool> delta;  // by staged key: whether the file comes by a delta
};

// Killed with SIGKILL at points spread over a whole run (downloads, unpacking, deltas applied,
// the commit when it falls there): after the next start the game folder is byte-exact release 1

// or release 2, every time. The commit has a test of its own below.
TEST_F(StagedRelease, AKilledRunLeavesReleaseOneOrReleaseTwoEveryTime) {
  ASSERT_TRUE(nginx->running());
  Publish(2);

  // The length of a whole run, to spread the kills over.
  const fs::path calibration = NewGame(release1);
  const auto begun = Clock::now();
  const test::ChildResult whole = RunLauncher(calibration);
  const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
  ASSERT_EQ(whole.exitCode, 0) << whole.out << whole.err;
  ASSERT_TRUE(GameTree(calibration) == release2);

  std::mt19937 random(std::random_device{}());
  // Points by time, then points at the first delta or unpacking seen under way (in turn): those
  // are short beside the downloads, and a point by time seldom falls in one.
  constexpr int kPoints = 16, kAtUnpacking = 6;
  std::map<std::string, int> seen;  // what the folder held when the run died
  Endings ended;
  std::vector<long> times;
  for (int point = 0; point < kPoints + kAtUnpacking; ++point) {
    SCOPED_TRACE("kill point " + std::to_string(point));
    const fs::path game = NewGame(release1);
    test::Child child({KESTRUNE_UPDATER}, game, Env(), tmp.path());
    const auto started = Clock::now();
    if (point < kPoints) {
      // One point in each slice of the run, at random within it; the last slices reach a
      // little past its end, as runs vary.
      const double at =
          1.1 * (point + std::uniform_real_distribution<double>(0, 1)(random)) / kPoints;
      std::this_thread::sleep_for(length * at);
    } else {
      // The first of them after a random part of the run.
      std::this_thread::sleep_for(length * std::uniform_real_distribution<double>(0, 0.8)(random));
      while (!Unpacking(game, point % 2 == 0) && Clock::now() - started < 2 * length) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    times.push_back(static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));
    child.Signal(SIGKILL);
    child.Wait();

    ++seen[Moment(game)];
    ended.After(*this, game, release1, release2);
  }
  std::sort(times.begin(), times.end());
  std::printf(
      "a whole run took %lld ms; %d kills spread over it and %d at an unpacking, at "
      "%ld..%ld ms (median %ld)\n",
      static_cast<long long>(length.count()), kPoints, kAtUnpacking, times.front(), times.back(),
      times[times.size() / 2]);
  for (const auto& [when, count] : seen) std::printf("  killed %s: %d\n", when.c_str(), count);
  std::printf("  then release 1: %d, release 2: %d\n", ended.release1, ended.release2);
}

// A release of many small files, whose commit lasts long enough to be killed at points spread
// over it: the next start finishes it, and the folder is release 2.
TEST_F(StagedRelease, AKillDuringTheCommitOfManyFilesIsFinishedByTheNextStart) {
  ASSERT_TRUE(nginx->running());
  Tree small1, small2;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "many/f" + std::to_string(i) + ".txt";
    small1[name] = "release 1 of " + name;
    small2[name] = "release 2 of " + name;
  }
  fs::remove_all(tmp.path() / "release1");
  fs::remove_all(tmp.path() / "release2");
  WriteTree(tmp.path() / "release1", small1);
  WriteTree(tmp.path() / "release2", small2);
  Publish(2, {}, /*deltas=*/false);

  // Each game at release 1 with all of release 2 staged, as a run leaves it just before its
  // commit (or a pre-load): the run that follows fetches no file and commits at once.
  const auto staged = [&] {
    const fs::path game = NewGame(small1);
    StagedFiles stage(game.string());
    stage.Prepare();
    for (const PatchEntry& entry :
         ReadPatchEntries(test::ReadFile((www / "criticalpatchlist.xml").string()))) {
      std::string name = entry.filename;
      std::replace(name.begin(), name.end(), '\\', '/');
      test::WriteFile(stage.PathOf(StagedFiles::KeyOf(entry)), small2.at(name));
      stage.Staged(entry);
    }
    return game;
  };
  // How long the commit lasts: from its journal's appearance to its removal.
  const auto commit = [&](const fs::path& game) {
    const fs::path journal = game / "kestrune.stage" / "journal";
    const auto started = Clock::now();
    while (!fs::exists(journal) && Clock::now() - started < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return Clock::now();
  };
  const fs::path calibration = staged();
  Clock::duration length{};
  {
    test::Child child({KESTRUNE_UPDATER}, calibration, Env(), tmp.path());
    const auto begun = commit(calibration);
    while (fs::exists(calibration / "kestrune.stage" / "journal")) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    length = Clock::now() - begun;
    ASSERT_EQ(child.Wait().exitCode, 0);
  }
  ASSERT_TRUE(GameTree(calibration) == small2);

  std::mt19937 random(std::random_device{}());
  int inCommit = 0;
  Endings ended;
  constexpr int kPoints = 8;
  for (int point = 0; point < kPoints; ++point) {
    SCOPED_TRACE("kill point " + std::to_string(point));
    const fs::path game = staged();
    test::Child child({KESTRUNE_UPDATER}, game, Env(), tmp.path());
    commit(game);
    std::this_thread::sleep_for(
        length * (point + std::uniform_real_distribution<double>(0, 1)(random)) / kPoints);
    child.Signal(SIGKILL);
    child.Wait();
    if (fs::exists(game / "kestrune.stage" / "journal")) ++inCommit;
    ended.After(*this, game, small1, small2);
  }
  std::printf(
      "a commit of 1000 files took %lld ms; %d kills spread over it, %d of them in it; "
      "then release 1: %d, release 2: %d\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(length).count()),
      kPoints, inCommit, ended.release1, ended.release2);
}

// A cancelled run keeps what it staged; the next run fetches only the rest, and installs all.
TEST_F(StagedRelease, ACancelledRunKeepsItsStageAndTheNextFetchesOnlyTheRest) {
  ASSERT_TRUE(nginx->running());
  Publish(2);
  const fs::path game = NewGame(release1);
  {
    test::Child child({KESTRUNE_UPDATER}, game, Env(), tmp.path());
    const auto started = Clock::now();
    while (StagedContents(game).size() < 4 && Clock::now() - started < std::chrono::seconds(60)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    child.Signal(SIGINT);
    const test::ChildResult cancelled = child.Wait();
    ASSERT_EQ(cancelled.exitCode, 2) << cancelled.out << cancelled.err;
  }
  EXPECT_TRUE(GameTree(game) == release1) << "a run that does not finish installs nothing";
  const std::multiset<std::string> staged = StagedContents(game);
  ASSERT_GE(staged.size(), 4u);
  const auto names = NamesByContent(release2);
  std::set<std::string> stagedNames;
  for (const std::string& content : staged) {
    ASSERT_EQ(names.count(content), 1u) << "only release 2's files are staged";
    stagedNames.insert(names.at(content));
  }

  const std::size_t before = LogLines();
  const test::ChildResult update = RunLauncher(game);
  ASSERT_EQ(update.exitCode, 0) << update.out << update.err;
  EXPECT_TRUE(GameTree(game) == release2);
  EXPECT_FALSE(fs::exists(game / "kestrune.stage")) << "nothing is left staged";
  std::size_t fetched = 0;
  for (const auto& [status, uri] : Requests(before)) {
    if (uri.rfind("/files/", 0) != 0) continue;
    ++fetched;
    for (const std::string& name : stagedNames) {
      EXPECT_EQ(uri.find("/files/" + name + "."), std::string::npos)
          << uri << ": " << name << " was staged by the cancelled run";
    }
  }
  EXPECT_GT(fetched, 0u);
  std::printf("the cancelled run staged %zu files; the next one fetched %zu\n", stagedNames.size(),
              fetched);
}

// A journal left by a killed commit is finished before the settings are fetched; when it cannot
// be (a file is held), the settings are not fetched at all and the player is told why.
TEST_F(StagedRelease, AJournalIsFinishedBeforeTheSettingsOrNothingIsFetched) {
  ASSERT_TRUE(nginx->running());
  Publish(2);
  // Release 2 staged as a run left it when it was killed just after writing its journal.
  const auto stage = [&](const fs::path& game) {
    std::vector<StagedMove> moves;
    fs::create_directories(game / "kestrune.stage");
    for (PatchEntry& entry :
         ReadPatchEntries(test::ReadFile((www / "criticalpatchlist.xml").string()))) {
      std::string name = entry.filename;
      std::replace(name.begin(), name.end(), '\\', '/');
      if (release1.count(name) != 0 && release1.at(name) == release2.at(name)) continue;
      moves.push_back({entry.filename, StagedFiles::KeyOf(entry)});
      test::WriteFile((game / "kestrune.stage" / moves.back().key).string(), release2.at(name));
    }
    test::WriteFile((game / "kestrune.stage" / "journal").string(), WriteJournal(moves));
  };

  const fs::path game = NewGame(release1);
  stage(game);
  const test::ChildResult finished = RunLauncher(game, {"--verbose"});
  ASSERT_EQ(finished.exitCode, 0) << finished.out << finished.err;
  EXPECT_TRUE(GameTree(game) == release2);
  EXPECT_NE(finished.out.find("Your patch is up to date."), std::string::npos) << finished.out;
  const std::size_t done = finished.err.find("half installed is installed now");
  ASSERT_NE(done, std::string::npos) << finished.err;
  const std::size_t settings = finished.err.find("Settings.xml");
  ASSERT_NE(settings, std::string::npos) << finished.err;
  EXPECT_LT(done, settings) << "finished before the settings fetch";

  // A folder where a file of the release belongs: the move cannot be made.
  const fs::path blocked = NewGame(release1);
  stage(blocked);
  fs::remove(blocked / "data/f0.bin");
  fs::create_directories(blocked / "data/f0.bin/held");
  const std::size_t before = LogLines();
  const test::ChildResult refused = RunLauncher(blocked);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("The update is not installed: close the game and try again. File in "
                             "use: data\\f0.bin"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(Requests(before).empty()) << "not even the settings are fetched";
  EXPECT_TRUE(fs::exists(blocked / "kestrune.stage" / "journal")) << "kept for the next start";
}

// An up-to-date game stages the release the publisher announced for pre-loading, and installs
// nothing; on the day it is published as the current one, the run fetches no file and installs
// it.
TEST_F(StagedRelease, APreloadedReleaseIsInstalledOnItsDayWithoutADownload) {
  ASSERT_TRUE(nginx->running());
  Publish(1);
  Publish(2, {"--preload"});
  const fs::path game = NewGame(release1);

  const test::ChildResult preload = RunLauncher(game);
  ASSERT_EQ(preload.exitCode, 0) << preload.out << preload.err;
  EXPECT_NE(preload.out.find("Your patch is up to date."), std::string::npos);
  EXPECT_TRUE(GameTree(game) == release1) << "a pre-load installs nothing";
  std::size_t changed = 0;
  for (const auto& [name, content] : release2) {
    if (release1.count(name) == 0 || release1.at(name) != content) ++changed;
  }
  EXPECT_EQ(StagedContents(game).size(), changed) << "every changed file of release 2 is staged";

  // The day: release 2 is published as the current one.
  Publish(2);
  const std::size_t before = LogLines();
  const auto begun = Clock::now();
  const test::ChildResult day = RunLauncher(game);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
  ASSERT_EQ(day.exitCode, 0) << day.out << day.err;
  EXPECT_NE(day.out.find("All files were successfully updated!"), std::string::npos) << day.out;
  EXPECT_TRUE(GameTree(game) == release2);
  for (const auto& [status, uri] : Requests(before)) {
    EXPECT_EQ(uri.find("/files/"), std::string::npos) << uri << " fetched on the day";
  }
  std::printf("patch day with %zu files pre-loaded: %lld ms\n", changed,
              static_cast<long long>(took.count()));
}

}  // namespace
}  // namespace kestrune

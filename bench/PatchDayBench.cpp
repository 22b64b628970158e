// Patch day after a pre-load, end to end: 200 files of game-like data (2 GB; another total in MB
// with KESTRUNE_BENCH_PATCHDAY_MB), every one changed in release 2, published by kestrune-publish
// with -0 (a quicker publish; a run after a pre-load fetches no file). A copy of release 1 whose
// launcher found it up to date while the settings announced release 2 as a pre-load (so staged
// it) is brought to release 2 once that is published as current; against a copy whose launcher
// found it up to date with release 1 alone announced, which updates by the deltas of the same
// patch-day publish. Measured: the launcher from its start to its exit with every file updated.
// The set is made once and kept in BenchDir() under a name made of its size.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "GameLikeData.h"
#include "MeasuredChild.h"
#include "NginxServer.h"
#include "TestSupport.h"
#include "TransferSupport.h"

namespace kestrune::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 200;
constexpr double kMB = 1e6;

std::uint64_t SetBytes() {
  const char* mb = std::getenv("KESTRUNE_BENCH_PATCHDAY_MB");
  return static_cast<std::uint64_t>(mb != nullptr && std::atol(mb) > 0 ? std::atol(mb) : 2000) *
         1'000'000;
}

// The releases' patch set as served at two moments, both kept: "announced" (release 1 current,
// release 2 pre-loaded) and "day" (release 2 current). The settings of each step, and of release
// 1 before the announcement, are kept as BenchDir() / (name + "-" + step + "-Settings.xml").
struct PatchDaySet {
  explicit PatchDaySet(std::uint64_t total)
      : bytes(total),
        name(Numbered("patchday-200-files-", static_cast<long>(total / 1'000'000), "MB")),
        dir(BenchDir() / name),
        release1(dir / "release1"),
        announced(dir / "announced"),
        day(dir / "day"),
        log(dir / "access.log"),
        game(dir / "game") {}
  std::uint64_t bytes;
  std::string name;
  fs::path dir, release1, announced, day, log, game;
};

void WriteRelease(const fs::path& folder, int release, std::uint64_t fileBytes) {
  for (int i = 0; i < kFiles; ++i) {
    const GameLikeStream stream(9000 + static_cast<std::uint64_t>(i));
    const GameLikeVersion version = Whole(fileBytes);
    WriteGameLike(folder / Numbered("data/f", i, ".pak"), stream,
                  release == 1 ? version : OnePercentChanged(version));
  }
}

void Publish(const PatchDaySet& set, const fs::path& release, const fs::path& www,
             const std::string& step, const std::vector<std::string>& options) {
  std::vector<std::string> args = {KESTRUNE_PUBLISH, "--base-url", kPlaceholderBase, "-0"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {release.string(), www.string()});
  const MeasuredRun run =
      RunMeasured(args, set.dir, {}, set.dir / "publish.out", set.dir / "publish.err");
  if (run.exitCode != 0) throw std::runtime_error("publishing failed: see publish.err");
  std::fprintf(stderr, "  %s published in %.1f s\n", step.c_str(), run.seconds);
  fs::copy_file(www / "pts" / "Settings.xml",
                BenchDir() / (set.name + "-" + step + "-Settings.xml"),
                fs::copy_options::overwrite_existing);
}

void Make(const PatchDaySet& set) {
  std::fprintf(stderr, "making the releases of %s and publishing them (once)...\n",
               set.name.c_str());
  fs::remove_all(set.dir);
  const fs::path release2 = set.dir / "release2";
  WriteRelease(set.release1, 1, set.bytes / kFiles);
  WriteRelease(release2, 2, set.bytes / kFiles);
  Publish(set, set.release1, set.announced, "release1", {});
  Publish(set, release2, set.announced, "announced", {"--preload"});
  // The day's publish takes the pre-load's files under a second name and renames what it
  // writes into place: the announcement keeps its own.
  fs::copy(set.announced, set.day,
           fs::copy_options::recursive | fs::copy_options::create_hard_links);
  Publish(set, release2, set.day, "day", {"--delta-releases", "1"});
  if (!fs::exists(set.announced / "preload" / "files")) {
    throw std::runtime_error("the patch-day publish took the announcement's pre-load");
  }
  fs::remove_all(release2);
  fs::create_directories(set.dir / "pts");
  WriteText(set.dir / "published", "");
}

struct Step {
  MeasuredRun run;
  std::uint64_t sent = 0;   // by nginx, all of it
  std::uint64_t files = 0;  // of it, from the current release's files/
};

// One launcher run in the game with the settings of `step` served.
Step Run(const PatchDaySet& set, const test::NginxServer& nginx, const std::string& step) {
  // Appended piece by piece: GCC 12 warns wrongly about prepending to a temporary.
  std::string path = "/";
  path += (step == "day" ? set.day : set.announced).filename().string();
  PointSettingsAt(set.dir, set.name + "-" + step, nginx.Url(path));
  fs::resize_file(set.log, 0);  // nginx appends: this run's responses alone
  Step done;
  done.run = Start(set.game, "127.0.0.1:" + std::to_string(nginx.port()));
  done.sent = BytesSent(set.log, "/");
  done.files = BytesSent(set.log, path + "/files/");
  return done;
}

// A fresh copy of release 1 and its launcher's first run, which finds it up to date with the
// settings of `step`.
Step UpToDate(const PatchDaySet& set, const test::NginxServer& nginx, const std::string& step) {
  fs::remove_all(set.game);
  fs::remove_all(set.game.string() + "-config");
  // With its files' times: a scan records no file changed in the last 2 s, and a player's game
  // files are old.
  if (std::system(("cp -a " + Quote(set.release1) + " " + Quote(set.game)).c_str()) != 0) {
    throw std::runtime_error("cannot copy release 1 into the game folder");
  }
  const Step done = Run(set, nginx, step);
  const std::string said = test::ReadFile(set.game.string() + ".out");
  if (done.run.exitCode != 0 || said.find("Your patch is up to date.") == std::string::npos) {
    std::printf("  the run at release 1 ended with code %d: %s\n", done.run.exitCode, said.c_str());
  }
  return done;
}

std::size_t CountStaged(const fs::path& game) {
  std::size_t staged = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(game / "kestrune.stage", ec)) {
    staged += e.path().filename().string().size() == 32 ? 1 : 0;  // the journal aside
  }
  return staged;
}

void PrintDay(const char* label, const Step& day, bool updated) {
  std::printf("%s %.2f s (peak %ld KiB, cpu %.1f s, nginx sent %.2f MB, %.2f MB of it files%s)",
              label, day.run.seconds, day.run.peakKiB, day.run.cpuSeconds, day.sent / kMB,
              day.files / kMB, updated ? "" : ", NOT UPDATED");
}

struct Days {
  std::vector<double> preloaded, without;
  long preloadedKiB = 0, withoutKiB = 0;
};

void Round(const PatchDaySet& set, const test::NginxServer& nginx, Days& days, int round) {
  const Step preload = UpToDate(set, nginx, "announced");
  std::printf("  round %d: pre-load run %.1f s (nginx sent %.1f MB, %zu of %d files staged); ",
              round, preload.run.seconds, preload.sent / kMB, CountStaged(set.game), kFiles);
  const Step after = Run(set, nginx, "day");
  PrintDay("patch day", after, Updated(after.run, set.game));
  UpToDate(set, nginx, "release1");
  const Step without = Run(set, nginx, "day");
  PrintDay("; without a pre-load", without, Updated(without.run, set.game));
  std::printf("\n");
  std::fflush(stdout);
  days.preloaded.push_back(after.run.seconds);
  days.without.push_back(without.run.seconds);
  days.preloadedKiB = std::max(days.preloadedKiB, after.run.peakKiB);
  days.withoutKiB = std::max(days.withoutKiB, without.run.peakKiB);
}

void BM_PatchDayPreloaded(benchmark::State& state) {
  const PatchDaySet set(SetBytes());
  if (!fs::exists(set.dir / "published")) Make(set);
  test::NginxServer nginx(set.dir / "nginx",
                          {.root = set.dir,
                           .serverDirectives = "    access_log " + set.log.string() + " sent;",
                           .httpDirectives = "  log_format sent '$body_bytes_sent $uri';"});
  for (auto _ : state) {
    Days days;
    for (int round = 0; round < Rounds(); ++round) Round(set, nginx, days, round + 1);
    const double preloaded = Median(days.preloaded), without = Median(days.without);
    std::printf(
        "patch day of %d files / %.0f MB, every file changed, published with -0: after a "
        "pre-load %.2f s, peak memory %.1f MiB; without one %.2f s, peak memory %.1f MiB; ratio "
        "%.3f (medians of %d, ratio = after / without)\n",
        kFiles, set.bytes / kMB, preloaded, days.preloadedKiB / 1024.0, without,
        days.withoutKiB / 1024.0, preloaded / without, Rounds());
    std::fflush(stdout);
    state.SetIterationTime(preloaded);
    state.counters["preloaded_s"] = preloaded;
    state.counters["without_s"] = without;
    state.counters["ratio"] = preloaded / without;
  }
  fs::remove_all(set.game);
  fs::remove_all(set.game.string() + "-config");
}
BENCHMARK(BM_PatchDayPreloaded)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kestrune::bench

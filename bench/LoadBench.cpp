// The console launcher under load and with a failing mirror, run as child processes exactly as
// players run it, against nginx serving a kestrune-publish output.
// - Patch day: 200 launchers (KESTRUNE_BENCH_LAUNCHERS) started within one second, each in its
//   own game folder at the old release, against one nginx that takes 64 requests at once and
//   100 a second and turns the rest away with 503, with or without a Retry-After. Printed: how
//   many ended updated, the requests and 503s, and how evenly the requests came (the busiest
//   one-second window against the mean rate).
// - Mirrors: a first download of 40 files / 100 MiB from two good places, against the same with
//   a third place that takes connections and never answers, listed last and listed first.
//   Printed: the medians of KESTRUNE_BENCH_ROUNDS rounds (default 3) and (b) / (a).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Blackhole.h"
#include "MeasuredChild.h"
#include "NginxServer.h"
#include "RequestTimeline.h"
#include "ResourceLimit.h"
#include "TestSupport.h"

namespace kestrune::bench {
namespace {

namespace fs = std::filesystem;

int PositiveSetting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

std::string Quote(const fs::path& path) {
  return test::ShellQuote(path.string());
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string LastLine(const fs::path& path) {
  std::ifstream in(path);
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) last = line;
  }
  return last;
}

void Publish(const fs::path& release, const fs::path& www, const std::string& options) {
  const std::string command = std::string(KESTRUNE_PUBLISH) + " " + Quote(release) + " " +
                              Quote(www) + " " + options + " >>" +
                              Quote(www.parent_path() / "publish.log") + " 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// One patch run of the console launcher in `game`, its per-user store beside it; ended after
// `limit` seconds (exit code 124) so that a hang shows as such.
MeasuredRun RunLauncher(const fs::path& game, const std::string& settingsHost, int limit) {
  return RunMeasured(
      {"/usr/bin/timeout", "-k", "5", std::to_string(limit), KESTRUNE_CONSOLE_UPDATER}, game,
      {{"KESTRUNE_HEADLESS", "1"},
       {"KESTRUNE_SETTINGS_HOST", settingsHost},
       {"XDG_CONFIG_HOME", game.string() + "-config"}},
      game.string() + ".out", game.string() + ".err");
}

// Empty when `game` holds the files of `release` and no others, byte for byte (the launcher's
// lock file aside); else the first difference.
std::string Difference(const fs::path& game, const fs::path& release) {
  for (const auto& e : fs::recursive_directory_iterator(release)) {
    if (!e.is_regular_file()) continue;
    const fs::path name = e.path().lexically_relative(release);
    if (!fs::is_regular_file(game / name)) return name.string() + " is missing";
    if (test::ReadFile((game / name).string()) != test::ReadFile(e.path().string())) {
      return name.string() + " differs";
    }
  }
  for (const auto& e : fs::recursive_directory_iterator(game)) {
    const fs::path name = e.path().lexically_relative(game);
    if (e.is_regular_file() && name != "kestrune.lock" && !fs::exists(release / name)) {
      return name.string() + " is not in the release";
    }
  }
  return "";
}

// What was wrong with a launcher's run: its exit code and last words, or its folder; empty
// when it ended with 0 and the folder is the release.
std::string Problem(const MeasuredRun& run, const fs::path& game, const fs::path& release) {
  // timeout's codes: 124 after its TERM, 137 after the KILL that follows.
  if (run.exitCode == 124 || run.exitCode == 137) {
    return "still running after its time limit (killed)";
  }
  if (run.exitCode != 0) {
    return "exit code " + std::to_string(run.exitCode) + ", said \"" +
           LastLine(game.string() + ".out") + "\" / \"" + LastLine(game.string() + ".err") + "\"";
  }
  const std::string difference = Difference(game, release);
  return difference.empty() ? "" : "exit code 0 but " + difference;
}

// ---- Patch day ----

constexpr int kPatchDayFiles = 20;
constexpr int kRate = 100;  // requests a second nginx serves
constexpr int kBurst = 20;  // more of them at once
constexpr int kConnections = 64;
constexpr int kRetryAfter = 2;
constexpr int kLauncherLimit = 600;  // seconds
constexpr const char* kPlaceholder = "http://127.0.0.1:1";

struct PatchDaySet {
  fs::path dir, old, release, www;
};

// 20 files of 4-100 KiB; the old release differs in 16 of them. Made once and kept.
PatchDaySet MakePatchDaySet() {
  const fs::path dir = BenchDir() / "patchday";
  const PatchDaySet set{dir, dir / "old", dir / "release", dir / "www"};
  if (fs::exists(dir / "published")) return set;
  fs::remove_all(dir);
  std::fprintf(stderr, "making the patch day's releases (once)...\n");
  std::mt19937 random(5);
  for (int i = 0; i < kPatchDayFiles; ++i) {
    const std::string name = Numbered(i % 2 == 0 ? "data/f" : "maps/m", i, ".bin");
    const std::size_t size = 4096 + random() % (96 * 1024 + 1);
    const std::string current = GameLikeBytes(random, size);
    WriteBytes(set.release / name, current);
    WriteBytes(set.old / name, i % 5 == 0 ? current : GameLikeBytes(random, size));
  }
  Publish(set.release, set.www, std::string("--base-url ") + kPlaceholder);
  fs::rename(set.www / "pts" / "Settings.xml", dir / "Settings.xml");
  WriteBytes(dir / "published", "");
  return set;
}

// One server: 64 requests at once and 100 a second (20 more at once), 503 beyond, with a
// Retry-After when `retryAfter`; every request logged with its time and status.
test::NginxServer::Options PatchDayServer(const PatchDaySet& set, const fs::path& log,
                                          bool retryAfter) {
  std::ostringstream server;
  server << "    server_name patchday;\n"
         << "    access_log " << test::NginxQuote(log.string()) << " load;\n"
         << "    limit_req zone=rate burst=" << kBurst << " nodelay;\n"
         << "    limit_conn conn " << kConnections << ";\n"
         << "    limit_req_status 503;\n    limit_conn_status 503;\n"
         << "    error_page 503 @busy;\n    location @busy { ";
  if (retryAfter) server << "add_header Retry-After " << kRetryAfter << " always; ";
  server << "return 503; }";
  std::ostringstream http;
  http << "  log_format load '$msec $status $request_uri';\n"
       << "  limit_req_zone $server_name zone=rate:1m rate=" << kRate << "r/s;\n"
       << "  limit_conn_zone $server_name zone=conn:1m;\n"
       << "  limit_req_log_level info;\n  limit_conn_log_level info;";
  // Room for every launcher's connections: the limits above, not nginx's, turn them away.
  return {.root = set.www,
          .serverDirectives = server.str(),
          .httpDirectives = http.str(),
          .workerConnections = 8192};
}

fs::path GameOf(const fs::path& crowd, int index) {
  return crowd / Numbered("game", index);
}

struct CrowdRun {
  std::vector<MeasuredRun> runs;
  double wall = 0;  // from the first start to the last end
};

// `count` launchers, each in its own copy of the old release, started evenly over one second.
CrowdRun RunCrowd(const PatchDaySet& set, const std::string& host, int count) {
  const fs::path crowd = set.dir / "crowd";
  fs::remove_all(crowd);
  for (int i = 0; i < count; ++i) {
    fs::create_directories(GameOf(crowd, i));
    fs::copy(set.old, GameOf(crowd, i), fs::copy_options::recursive);
  }
  CrowdRun result;
  result.runs.resize(count);
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / count));
      try {
        result.runs[i] = RunLauncher(GameOf(crowd, i), host, kLauncherLimit);
      } catch (const std::exception&) {
        result.runs[i].exitCode = -2;  // not started
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  result.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

// What ended a launcher's run early, by what it said on stderr (the record's failures), without
// the names in it.
std::string FailureKind(const std::string& problem, const fs::path& game) {
  std::string said;
  if (fs::exists(game.string() + ".err")) said = test::ReadFile(game.string() + ".err");
  const std::string status =
      said.find("HTTP 503") != std::string::npos ? " (a 503 answer among its failures)" : "";
  if (said.find("the settings document") != std::string::npos) {
    return "the settings document was not fetched" + status;
  }
  if (said.find("the patch list") != std::string::npos) {
    return "the patch list was not fetched" + status;
  }
  if (said.find("could not be fetched") != std::string::npos) {
    return "a file was not fetched" + status;
  }
  return problem.substr(0, problem.find(','));
}

// Prints the launchers that did not end updated (the first few in full); returns how many did.
int CountUpdated(const CrowdRun& crowd, const PatchDaySet& set) {
  int updated = 0, shown = 0;
  std::map<std::string, int> kinds;
  for (std::size_t i = 0; i < crowd.runs.size(); ++i) {
    const fs::path game = GameOf(set.dir / "crowd", static_cast<int>(i));
    const std::string problem = Problem(crowd.runs[i], game, set.release);
    if (problem.empty()) {
      ++updated;
      continue;
    }
    ++kinds[FailureKind(problem, game)];
    if (shown++ < 5) {
      std::printf("  launcher %zu: %s (record: %s)\n", i, problem.c_str(),
                  (game.string() + "-config/KestruneUpdaterPts/KestruneUpdater.log").c_str());
    }
  }
  for (const auto& [kind, n] : kinds) std::printf("  %d launchers: %s\n", n, kind.c_str());
  return updated;
}

void PrintPatchDay(bool retryAfter, int updated, const CrowdRun& crowd,
                   const RequestTimeline& timeline) {
  std::vector<double> seconds;
  for (const MeasuredRun& run : crowd.runs) seconds.push_back(run.seconds);
  std::printf(
      "patch day, %s: %zu launchers started within 1 s against nginx taking %d requests at "
      "once and %d/s (burst %d), 503 beyond: %d of %zu ended with 0 and the release byte for "
      "byte; wall time %.1f s, a launcher's run %.1f s (median), %.1f s (longest)\n"
      "  requests %zu (503: %zu) over %.1f s: mean %.1f/s, busiest one-second window %zu "
      "(at +%.1f s), busiest / mean %.2f\n  requests in each second: %s\n  503s in each second: "
      "%s\n",
      retryAfter ? "503 with Retry-After: 2" : "503 without Retry-After", crowd.runs.size(),
      kConnections, kRate, kBurst, updated, crowd.runs.size(), crowd.wall, Median(seconds),
      *std::max_element(seconds.begin(), seconds.end()), timeline.requests, timeline.refused,
      timeline.span, timeline.meanRate, timeline.peak, timeline.peakAt, timeline.PeakToMean(),
      timeline.Profile().c_str(), timeline.Profile(true).c_str());
}

void PatchDay(benchmark::State& state, bool retryAfter) {
  const int launchers = PositiveSetting("KESTRUNE_BENCH_LAUNCHERS", 200);
  const PatchDaySet set = MakePatchDaySet();
  const fs::path log = set.dir / (retryAfter ? "retry-after.log" : "no-retry-after.log");
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // nginx holds every launcher's connections, more than a default limit of 1024 allows.
  const test::ResourceLimit moreFiles(RLIMIT_NOFILE, std::min<rlim_t>(files.rlim_max, 65536));
  for (auto _ : state) {
    WriteBytes(log, "");
    const test::NginxServer nginx(set.dir / "nginx", PatchDayServer(set, log, retryAfter));
    if (!nginx.running()) {
      state.SkipWithError("nginx did not start");
      return;
    }
    WriteBytes(set.www / "pts" / "Settings.xml",
               ReplaceAll(test::ReadFile((set.dir / "Settings.xml").string()),
                          std::string(kPlaceholder) + "/", nginx.Url("/")));
    const CrowdRun crowd = RunCrowd(set, "127.0.0.1:" + std::to_string(nginx.port()), launchers);
    const int updated = CountUpdated(crowd, set);
    const RequestTimeline timeline = ReadTimeline(log);
    PrintPatchDay(retryAfter, updated, crowd, timeline);
    std::fflush(stdout);
    state.SetIterationTime(crowd.wall);
    state.counters["updated"] = updated;
    state.counters["requests"] = static_cast<double>(timeline.requests);
    state.counters["refused"] = static_cast<double>(timeline.refused);
    state.counters["peak_to_mean"] = timeline.PeakToMean();
  }
}

void BM_PatchDayRetryAfter(benchmark::State& state) {
  PatchDay(state, true);
}
BENCHMARK(BM_PatchDayRetryAfter)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_PatchDayBackOffOnly(benchmark::State& state) {
  PatchDay(state, false);
}
BENCHMARK(BM_PatchDayBackOffOnly)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---- Mirrors ----

constexpr int kMirrorFiles = 40;
constexpr std::size_t kMirrorBytes = std::size_t{100} << 20;
constexpr int kMirrorLimit = 300;  // seconds
// The three places in the published settings, until a run puts in the real ones.
constexpr const char* kGoodOne = "http://127.0.0.1:1";
constexpr const char* kGoodTwo = "http://127.0.0.1:2";
constexpr const char* kHole = "http://127.0.0.1:3";

struct MirrorSetup {
  std::string name, label;
  std::string places;     // kestrune-publish's --base-url and --mirror
  std::string listsFrom;  // when set, the settings' patch lists are moved to this place
};

std::vector<MirrorSetup> MirrorSetups() {
  const std::string one = kGoodOne, two = kGoodTwo, hole = kHole;
  const std::string holeFirst = "--base-url " + hole + " --mirror " + one + " --mirror " + two;
  return {
      {"good", "two good places", "--base-url " + one + " --mirror " + two, ""},
      {"hole-last", "the same and a blackhole last",
       "--base-url " + one + " --mirror " + two + " --mirror " + hole, ""},
      {"hole-first", "the same and a blackhole first (base URL, lists there too)", holeFirst, ""},
      {"hole-first-files", "the blackhole first for the files only (lists at the first mirror)",
       holeFirst, one}};
}

// 40 files of 2.5 MiB, published for each setup (the files packed only the first time); each
// setup's settings kept as NAME-Settings.xml. Made once and kept.
fs::path MakeMirrorSet() {
  const fs::path dir = BenchDir() / "mirrors";
  if (!fs::exists(dir / "release-made")) {
    fs::remove_all(dir);
    std::fprintf(stderr, "making the mirrors' patch set (once)...\n");
    std::mt19937 random(9);
    for (int i = 0; i < kMirrorFiles; ++i) {
      WriteBytes(dir / "release" / Numbered("pak/p", i, ".pak"),
                 GameLikeBytes(random, kMirrorBytes / kMirrorFiles));
    }
    WriteBytes(dir / "release-made", "");
  }
  for (const MirrorSetup& setup : MirrorSetups()) {
    const fs::path settings = dir / (setup.name + "-Settings.xml");
    if (fs::exists(settings)) continue;
    Publish(dir / "release", dir / "www", "-1 " + setup.places);
    std::string text = test::ReadFile((dir / "www" / "pts" / "Settings.xml").string());
    if (!setup.listsFrom.empty()) {
      for (const std::string element : {"<patchlistURL>", "<criticalPatchlistURL>"}) {
        text = ReplaceAll(text, element + kHole + "/", element + setup.listsFrom + "/");
      }
    }
    WriteBytes(settings, text);
  }
  return dir;
}

// Two good servers of the same folder, each logging the status and path of every request.
struct GoodPlaces {
  explicit GoodPlaces(const fs::path& dir)
      : one(dir / "nginx-one", Logged(dir, "one")), two(dir / "nginx-two", Logged(dir, "two")) {}

  static test::NginxServer::Options Logged(const fs::path& dir, const std::string& name) {
    return {.root = dir / "www",
            .serverDirectives = "    access_log " +
                                test::NginxQuote((dir / (name + ".log")).string()) + " fetched;",
            .httpDirectives = "  log_format fetched '$status $uri';"};
  }

  test::NginxServer one, two;
};

// Files a place served whole, by its log.
int FilesServed(const fs::path& log) {
  std::ifstream in(log);
  int files = 0;
  std::string status, uri;
  while (in >> status >> uri) files += status == "200" && uri.starts_with("/files/") ? 1 : 0;
  return files;
}

struct MirrorRun {
  double seconds = 0;
  std::string problem;  // empty: exit code 0 and the release byte for byte
  int fromOne = 0, fromTwo = 0, holeConnections = 0;
};

// A first download into an empty game folder with the setup's settings, the settings document
// itself from the first good place.
MirrorRun RunMirrorSetup(const fs::path& dir, const MirrorSetup& setup, const GoodPlaces& good) {
  const Blackhole hole;
  std::string settings = test::ReadFile((dir / (setup.name + "-Settings.xml")).string());
  settings = ReplaceAll(settings, std::string(kGoodOne) + "/", good.one.Url("/"));
  settings = ReplaceAll(settings, std::string(kGoodTwo) + "/", good.two.Url("/"));
  settings = ReplaceAll(settings, std::string(kHole) + "/", hole.Url("/"));
  WriteBytes(dir / "www" / "pts" / "Settings.xml", settings);
  WriteBytes(dir / "one.log", "");
  WriteBytes(dir / "two.log", "");
  const fs::path game = dir / "game";
  fs::remove_all(game);
  fs::remove_all(game.string() + "-config");
  fs::create_directories(game);
  const MeasuredRun run =
      RunLauncher(game, "127.0.0.1:" + std::to_string(good.one.port()), kMirrorLimit);
  MirrorRun result;
  result.seconds = run.seconds;
  result.problem = Problem(run, game, dir / "release");
  result.fromOne = FilesServed(dir / "one.log");
  result.fromTwo = FilesServed(dir / "two.log");
  result.holeConnections = hole.connections();
  // Each setup's last record stays for a look at what the launcher did.
  std::error_code ignored;
  fs::copy_file(game.string() + "-config/KestruneUpdaterPts/KestruneUpdater.log",
                dir / (setup.name + "-record.log"), fs::copy_options::overwrite_existing, ignored);
  return result;
}

void BM_MirrorWithBlackhole(benchmark::State& state) {
  const int rounds = PositiveSetting("KESTRUNE_BENCH_ROUNDS", 3);
  const fs::path dir = MakeMirrorSet();
  std::system(("cat " + Quote(dir / "www" / "files") + "/*/* >/dev/null").c_str());
  const GoodPlaces good(dir);
  if (!good.one.running() || !good.two.running()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  const std::vector<MirrorSetup> setups = MirrorSetups();
  for (auto _ : state) {
    std::map<std::string, std::vector<double>> seconds;
    for (int round = 0; round < rounds; ++round) {
      std::printf("  round %d:", round + 1);
      for (const MirrorSetup& setup : setups) {
        const MirrorRun run = RunMirrorSetup(dir, setup, good);
        std::printf(" %s %.2f s (files %d + %d, blackhole %d connections);", setup.name.c_str(),
                    run.seconds, run.fromOne, run.fromTwo, run.holeConnections);
        std::fflush(stdout);
        if (!run.problem.empty()) {
          std::printf("\n  %s: %s (record: %s)\n", setup.name.c_str(), run.problem.c_str(),
                      (dir / (setup.name + "-record.log")).c_str());
          state.SkipWithError(("the launcher failed with " + setup.label).c_str());
          return;
        }
        seconds[setup.name].push_back(run.seconds);
      }
      std::printf("\n");
    }
    const double base = Median(seconds["good"]);
    std::printf("mirrors, a first download of %d files / %zu MiB: %s %.2f s", kMirrorFiles,
                kMirrorBytes >> 20, setups[0].label.c_str(), base);
    for (std::size_t i = 1; i < setups.size(); ++i) {
      const double median = Median(seconds[setups[i].name]);
      std::printf("; %s %.2f s, ratio %.2f", setups[i].label.c_str(), median, median / base);
      state.counters["ratio_" + setups[i].name] = median / base;
    }
    std::printf(" (medians of %d)\n", rounds);
    std::fflush(stdout);
    state.SetIterationTime(base);
  }
}
BENCHMARK(BM_MirrorWithBlackhole)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kestrune::bench

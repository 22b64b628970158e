// A long patch list: the console launcher's peak resident memory and wall time for a game of
// 200 000 tiny files served by nginx, brought up to date from nothing (every file missing), then
// checked when up to date, once with its scan cache and kept lists removed (the list fetched,
// every file read) and once with both from the check before. KESTRUNE_BENCH_LIST_ENTRIES sets
// another number of files for a quicker run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "BenchSupport.h"
#include "NginxServer.h"
#include "TestSupport.h"
#include "TransferSupport.h"

namespace kestrune::bench {
namespace {

namespace fs = std::filesystem;

int Entries() {
  const char* asked = std::getenv("KESTRUNE_BENCH_LIST_ENTRIES");
  return asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : 200000;
}

// One start of the console launcher in `game`, printed.
MeasuredRun StartAndPrint(const fs::path& game, const std::string& host, const char* label,
                          int entries) {
  const MeasuredRun run = Start(game, host);
  const std::string said = test::ReadFile(game.string() + ".out");
  std::printf("%d-entry list, %s: peak %.1f MiB, %.1f s, exit %d\n", entries, label,
              static_cast<double>(run.peakKiB) / 1024.0, run.seconds, run.exitCode);
  if (run.exitCode != 0) {
    std::printf("  %s%s\n", said.substr(said.size() > 300 ? said.size() - 300 : 0).c_str(),
                test::ReadFile(game.string() + ".err").c_str());
  }
  std::fflush(stdout);
  return run;
}

void BM_LongList(benchmark::State& state) {
  const int entries = Entries();
  const std::string name = Numbered("list", entries);
  const fs::path www = ManyTinyFiles(name, entries);
  test::NginxServer nginx(BenchDir() / (name + "-nginx"), {.root = www});
  const std::string host = "127.0.0.1:" + std::to_string(nginx.port());
  const fs::path game = BenchDir() / (name + "-game");
  const fs::path config = game.string() + "-config";
  PointSettingsAt(www, name, nginx.Url(""), TransfersAsked(16));
  std::printf("the list: %.1f MB\n",
              static_cast<double>(fs::file_size(www / "patchlist.xml")) / 1e6);
  for (auto _ : state) {
    fs::remove_all(game);
    fs::remove_all(config);
    fs::create_directories(game);
    const MeasuredRun full = StartAndPrint(game, host, "every file missing", entries);
    // Written long before the checks, as an installed game's files are: the scan cache keeps
    // no record of a file modified just before it was summed.
    if (test::CommandStatus("find " + Quote(game) + " -type f -exec touch -d '1 day ago' {} +") !=
        0) {
      throw std::runtime_error("touch failed");
    }
    RemoveKept(config, ".kept");
    RemoveKept(config, ".cache");
    const MeasuredRun first =
        StartAndPrint(game, host, "up to date, no scan cache nor kept list", entries);
    const MeasuredRun warm =
        StartAndPrint(game, host, "up to date, scan cache and kept list", entries);
    state.SetIterationTime(full.seconds);
    state.counters["full_MiB"] = static_cast<double>(full.peakKiB) / 1024.0;
    state.counters["first_check_MiB"] = static_cast<double>(first.peakKiB) / 1024.0;
    state.counters["warm_check_MiB"] = static_cast<double>(warm.peakKiB) / 1024.0;
    state.counters["full_s"] = full.seconds;
    state.counters["first_check_s"] = first.seconds;
    state.counters["warm_check_s"] = warm.seconds;
  }
}
BENCHMARK(BM_LongList)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kestrune::bench

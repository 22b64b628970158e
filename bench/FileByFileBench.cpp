// The console launcher's whole run over the set "big" (200 files / 500 MB from nginx on
// loopback) as it stages a release and installs it at once, against the same executable
// installing file by file as launchers did before staging. The settings allow that
// (fileByFileWhenShort) and a shim loaded with LD_PRELOAD makes statvfs report room for the
// release's files but not for the two downloads staging asks for beside them, so the launcher
// itself chooses the way. Both variants run with the shim; the rounds alternate which goes first.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "MeasuredChild.h"
#include "NginxServer.h"
#include "TestSupport.h"
#include "TransferSupport.h"

namespace kestrune::bench {
namespace {

namespace fs = std::filesystem;

// How a run installed, by the diagnostic record it left in its per-user folder.
std::string WayInstalled(const fs::path& game) {
  const fs::path record =
      fs::path(game.string() + "-config") / "KestruneUpdaterPts" / "KestruneUpdater.log";
  if (!fs::exists(record)) return "no record";
  const std::string text = test::ReadFile(record.string());
  if (text.find("installed one by one as they come") != std::string::npos) return "file by file";
  if (text.find("staged files, at once") != std::string::npos) return "staged";
  return "unknown";
}

struct Variant {
  std::string label;  // as WayInstalled names it
  std::map<std::string, std::string> env{};
  std::vector<double> seconds{}, cpuSeconds{};
  long peakKiB = 0;
};

void RunVariant(Variant& variant, const std::string& host, const fs::path& game) {
  const MeasuredRun run = Ours(host, game, KESTRUNE_CONSOLE_UPDATER, variant.env);
  variant.seconds.push_back(run.seconds);
  variant.cpuSeconds.push_back(run.cpuSeconds);
  variant.peakKiB = std::max(variant.peakKiB, run.peakKiB);
  const std::string way = WayInstalled(game);
  std::printf(" %s %.2f s (peak %ld KiB, cpu %.1f s%s)", variant.label.c_str(), run.seconds,
              run.peakKiB, run.cpuSeconds, way == variant.label ? "" : (", WENT " + way).c_str());
  fs::remove_all(game);
}

void BM_StagedVsFileByFile(benchmark::State& state) {
  const fs::path www = BigFiles();
  test::NginxServer nginx(BenchDir() / "big-nginx", {.root = www});
  PointSettingsAt(www, "big", nginx.Url(""), TransfersAsked(),
                  "  <fileByFileWhenShort>true</fileByFileWhenShort>\n");
  const std::string host = "127.0.0.1:" + std::to_string(nginx.port());
  const fs::path game = BenchDir() / "transfer-game";
  for (auto _ : state) {
    Variant staged{.label = "staged", .env = {{"LD_PRELOAD", KESTRUNE_FREE_SPACE_SHIM}}};
    Variant fileByFile{.label = "file by file", .env = staged.env};
    fileByFile.env["KESTRUNE_BENCH_FREE_BYTES"] = std::to_string(kBigFilesBytes);
    for (int round = 0; round < Rounds(); ++round) {
      // The second run of a round meets what is left of the first one's writes.
      Variant& first = round % 2 == 0 ? staged : fileByFile;
      Variant& second = round % 2 == 0 ? fileByFile : staged;
      std::printf("  round %d:", round + 1);
      RunVariant(first, host, game);
      std::printf(",");
      RunVariant(second, host, game);
      std::printf("\n");
      std::fflush(stdout);
    }
    const double s = Median(staged.seconds), f = Median(fileByFile.seconds);
    // Processor time too: it moves less than wall time with the machine's load.
    const double sCpu = Median(staged.cpuSeconds), fCpu = Median(fileByFile.cpuSeconds);
    std::printf(
        "patch pass of 200 files / 500 MB on loopback: staged %.2f s (cpu %.1f s), peak memory "
        "%.1f MiB; file by file %.2f s (cpu %.1f s), peak memory %.1f MiB; ratio staged / file by "
        "file %.3f, of cpu %.3f (medians of %d)\n",
        s, sCpu, staged.peakKiB / 1024.0, f, fCpu, fileByFile.peakKiB / 1024.0, s / f, sCpu / fCpu,
        Rounds());
    std::fflush(stdout);
    state.SetIterationTime(s);
    state.counters["staged_s"] = s;
    state.counters["file_by_file_s"] = f;
    state.counters["ratio"] = s / f;
    state.counters["cpu_ratio"] = sCpu / fCpu;
    state.counters["staged_peak_MiB"] = staged.peakKiB / 1024.0;
    state.counters["file_by_file_peak_MiB"] = fileByFile.peakKiB / 1024.0;
  }
}
BENCHMARK(BM_StagedVsFileByFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kestrune::bench

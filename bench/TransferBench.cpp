// The console launcher, run as a child process exactly as a player runs it, against independent
// download tools over the same nginx: many small files behind a 50 ms round trip, big files on
// loopback, and a 1 GiB transfer cut halfway and run again. Each comparison alternates ours and
// theirs for KESTRUNE_BENCH_ROUNDS rounds (default 3) and prints the medians and ours / theirs;
// the reference tools run at the patch worker's niceness (10 above the caller's).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "DelayProxy.h"
#include "MeasuredChild.h"
#include "NginxServer.h"
#include "TestSupport.h"
#include "TransferSupport.h"

namespace kestrune::bench {
namespace {

namespace fs = std::filesystem;

// 2 000 files of 4-16 KiB, behind a 50 ms round trip.
void BM_SmallFilesBehindDelayVersusCurlAndAria2(benchmark::State& state) {
  const fs::path www = SmallFiles();
  test::NginxServer nginx(BenchDir() / "small-nginx", {.root = www});
  DelayProxy proxy({.upstreamPort = nginx.port()});
  const std::string base = proxy.Url("");
  // As many transfers as aria2c gets: what a publisher of many small files for far-away
  // players asks for (the default of 4 waits out 500 round trips here).
  PointSettingsAt(www, "small", base, TransfersAsked(16));

  // The proxy's own cost: a first response on a new connection takes two round trips.
  const MeasuredRun probe =
      RunMeasured({"/usr/bin/curl", "-s", "-o", "/dev/null", base + "/pts/Settings.xml"},
                  BenchDir(), {}, BenchDir() / "probe.out", BenchDir() / "probe.err");
  std::printf(
      "delay proxy: curl of one small file on a new connection %.0f ms (2 round trips "
      "= 100 ms)\n",
      probe.seconds * 1000);

  for (auto _ : state) {
    Compare(state, "patch pass of 2000 files of 4-16 KiB behind a 50 ms round trip",
            "127.0.0.1:" + std::to_string(proxy.port()),
            {{"curl+xz", CurlThenXz(www, base, BenchDir()), {}},
             {"aria2c-j16+xz", Aria2ThenXz(www, base, BenchDir(), 16), {}}},
            kSmallFiles, [&] {
              const int before = proxy.connections();
              return [&proxy, before] {
                return std::to_string(proxy.connections() - before) + " connections";
              };
            });
  }
}
BENCHMARK(BM_SmallFilesBehindDelayVersusCurlAndAria2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// 200 files of 2.5 MB (500 MB) from nginx on loopback.
void BM_BigFilesOnLoopbackVersusAria2AndCurl(benchmark::State& state) {
  constexpr int kFiles = 200;
  constexpr std::size_t kSize = 500'000'000 / kFiles;
  const fs::path www = Published("big", "-0", [](const fs::path& release) {
    std::mt19937 random(7);
    for (int i = 0; i < kFiles; ++i) {
      WriteText(release / Numbered("f", i, ".bin"), GameLikeBytes(random, kSize));
    }
  });
  std::system(("cat " + Quote(www) + "/files/* >/dev/null").c_str());
  test::NginxServer nginx(BenchDir() / "big-nginx", {.root = www});
  const std::string base = nginx.Url("");
  PointSettingsAt(www, "big", base, TransfersAsked());
  for (auto _ : state) {
    Compare(state, "patch pass of 200 files / 500 MB on loopback",
            "127.0.0.1:" + std::to_string(nginx.port()),
            {{"aria2c-j8+xz", Aria2ThenXz(www, base, BenchDir(), 8), {}},
             {"curl+xz", CurlThenXz(www, base, BenchDir()), {}}},
            kFiles);
  }
}
BENCHMARK(BM_BigFilesOnLoopbackVersusAria2AndCurl)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// What nginx sent of `uri`, in all, by its access log (one "bytes uri" line a request).
std::uint64_t BytesSent(const fs::path& log, const std::string& uri) {
  std::ifstream in(log);
  std::uint64_t total = 0;
  std::uint64_t bytes = 0;
  for (std::string path; in >> bytes >> path;) total += path == uri ? bytes : 0;
  return total;
}

// The file of the set "resume" and what its runs need: nginx logs what it sent of it.
struct CutTransfer {
  fs::path www;
  fs::path log;
  int port = 0;  // nginx's
  std::uint64_t packed = 0;
  static constexpr const char* kUri = "/files/world.pak.lzma";

  // A proxy that breaks every connection once half the file went through it.
  DelayProxy::Options CutAtHalf() const {
    return {.upstreamPort = port,
            .oneWay = std::chrono::milliseconds(0),
            .connect = std::chrono::milliseconds(0),
            .cutAfter = packed / 2};
  }
};

constexpr double kMiB = 1024.0 * 1024.0;

// Our runs in one game folder until one succeeds (3 at most): the bytes nginx sent of the file.
std::uint64_t OursCutOnce(const CutTransfer& transfer, int round, long& peakKiB) {
  const fs::path game = BenchDir() / "transfer-game";
  fs::resize_file(transfer.log, 0);
  DelayProxy proxy(transfer.CutAtHalf());
  PointSettingsAt(transfer.www, "resume", proxy.Url(""), TransfersAsked());
  // The first run may finish by itself (a retry inside the run); else runs go on, in the
  // same game folder, as a player starting the launcher again would.
  fs::remove_all(game);
  fs::create_directories(game);
  int runs = 0;
  MeasuredRun run;
  do {
    ++runs;
    run = Start(game, "127.0.0.1:" + std::to_string(proxy.port()));
    peakKiB = std::max(peakKiB, run.peakKiB);
  } while (run.exitCode != 0 && runs < 3);
  const std::uint64_t sent = BytesSent(transfer.log, CutTransfer::kUri);
  std::printf(
      "  round %d: ours %d run(s), last exit %d, nginx sent %.1f MiB of %.1f (peak "
      "%ld KiB, cut %s)",
      round, runs, run.exitCode, sent / kMiB, transfer.packed / kMiB, run.peakKiB,
      proxy.cut() ? "yes" : "no");
  fs::remove_all(game);
  fs::remove_all(game.string() + "-config");
  return sent;
}

// curl, then curl -C - for the rest: the bytes nginx sent of the file.
std::uint64_t CurlCutOnce(const CutTransfer& transfer) {
  const fs::path theirs = BenchDir() / "transfer-theirs";
  fs::resize_file(transfer.log, 0);
  DelayProxy proxy(transfer.CutAtHalf());
  const std::string url = proxy.Url(CutTransfer::kUri);
  Theirs("curl -s -o world.pak.lzma " + url + "; curl -s -C - -o world.pak.lzma " + url, theirs);
  const std::uint64_t sent = BytesSent(transfer.log, CutTransfer::kUri);
  std::printf(
      ", curl then curl -C -: nginx sent %.1f MiB (%s)\n", sent / kMiB,
      fs::file_size(theirs / "world.pak.lzma") == transfer.packed ? "complete" : "INCOMPLETE");
  fs::remove_all(theirs);
  return sent;
}

// A 1 GiB transfer whose connection breaks at half of it; run again until it is complete.
void BM_InterruptedTransferFetchedTwice(benchmark::State& state) {
  constexpr std::uint64_t kSize = 1ull << 30;
  CutTransfer transfer;
  transfer.www = Published("resume", "-0", [](const fs::path& release) {
    fs::create_hard_link(RandomFile("random-1g.bin", kSize), release / "world.pak");
  });
  transfer.log = BenchDir() / "resume-access.log";
  test::NginxServer nginx(BenchDir() / "resume-nginx",
                          {.root = transfer.www,
                           .serverDirectives = "    access_log " + transfer.log.string() + " sent;",
                           .httpDirectives = "  log_format sent '$body_bytes_sent $uri';"});
  transfer.port = nginx.port();
  transfer.packed = fs::file_size(transfer.www / "files" / "world.pak.lzma");
  const double packed = static_cast<double>(transfer.packed);

  for (auto _ : state) {
    std::vector<double> ours, curl;
    long peakKiB = 0;
    for (int round = 0; round < Rounds(); ++round) {
      // What went twice: all that nginx sent beyond one whole file.
      ours.push_back(std::max(0.0, OursCutOnce(transfer, round + 1, peakKiB) - packed));
      curl.push_back(std::max(0.0, CurlCutOnce(transfer) - packed));
      std::fflush(stdout);
    }
    const double oursTwice = Median(ours), curlTwice = Median(curl);
    std::printf(
        "1 GiB transfer cut at half: fetched twice: ours %.1f MiB (%.0f%% of the file), "
        "curl -C - %.1f MiB; peak memory %.1f MiB (medians of %d)\n",
        oursTwice / kMiB, 100.0 * oursTwice / packed, curlTwice / kMiB, peakKiB / 1024.0, Rounds());
    std::fflush(stdout);
    state.SetIterationTime(1);
    state.counters["ours_twice_MiB"] = oursTwice / kMiB;
    state.counters["curl_twice_MiB"] = curlTwice / kMiB;
    state.counters["peak_MiB"] = peakKiB / 1024.0;
  }
}
BENCHMARK(BM_InterruptedTransferFetchedTwice)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// A start with nothing to do (every file up to date) of the window executable, headless, and of
// the console one, alternated 20 times.
void BM_StartWithNothingToDo(benchmark::State& state) {
  const fs::path www = Published("tiny", "", [](const fs::path& release) {
    std::mt19937 random(3);
    for (int i = 0; i < 3; ++i) {
      WriteText(release / Numbered("t", i, ".bin"), GameLikeBytes(random, 4096));
    }
  });
  test::NginxServer nginx(BenchDir() / "tiny-nginx", {.root = www});
  PointSettingsAt(www, "tiny", nginx.Url(""), TransfersAsked());
  const std::string host = "127.0.0.1:" + std::to_string(nginx.port());
  const fs::path game = BenchDir() / "tiny-game";
  for (auto _ : state) {
    // Brought up to date once; then every run only scans.
    Ours(host, game);
    std::vector<double> window, console;
    long windowKiB = 0, consoleKiB = 0;
    for (int i = 0; i < 20; ++i) {
      for (bool isConsole : {false, true}) {
        const MeasuredRun run =
            Start(game, host, {}, isConsole ? KESTRUNE_CONSOLE_UPDATER : KESTRUNE_WINDOW_UPDATER);
        if (run.exitCode != 0) std::printf("  a run ended with code %d\n", run.exitCode);
        (isConsole ? console : window).push_back(run.seconds);
        long& peak = isConsole ? consoleKiB : windowKiB;
        peak = std::max(peak, run.peakKiB);
      }
    }
    const double w = Median(window), c = Median(console);
    std::printf(
        "start with nothing to do: KestruneUpdater (headless) %.1f ms, peak %.1f MiB; "
        "KestruneUpdater-console %.1f ms, peak %.1f MiB; ratio %.2f (medians of 20)\n",
        w * 1000, windowKiB / 1024.0, c * 1000, consoleKiB / 1024.0, c / w);
    std::fflush(stdout);
    state.SetIterationTime(c);
    state.counters["window_ms"] = w * 1000;
    state.counters["console_ms"] = c * 1000;
    state.counters["ratio"] = c / w;
    fs::remove_all(game);
    fs::remove_all(game.string() + "-config");
  }
}
BENCHMARK(BM_StartWithNothingToDo)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune::bench

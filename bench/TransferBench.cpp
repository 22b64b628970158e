// The console launcher, run as a child process exactly as a player runs it, against independent
// download tools over the same nginx: many small files behind a 50 ms round trip (over plain
// HTTP, also with 4, 8 and 16 transfers asked, and over HTTPS with HTTP/2 offered), big files on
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
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "DelayProxy.h"
#include "MeasuredChild.h"
#include "NginxServer.h"
#include "ScopedEnv.h"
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

// A test CA and a certificate for 127.0.0.1 (and localhost) signed by it, made anew in `dir`.
void MakeTestCertificates(const fs::path& dir) {
  fs::create_directories(dir);
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  WriteText(dir / "server.ext",
            "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  for (const std::string& command :
       {"openssl req -x509" + ec + " -keyout ca.key -out ca.crt -days 2 -subj /CN=BenchCA" +
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign",
        "openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=localhost",
        std::string("openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key") +
            " -CAcreateserial -out server.crt -days 2 -extfile server.ext"}) {
    if (test::CommandStatus("cd " + Quote(dir) + " && " + command + " 2>/dev/null") != 0) {
      throw std::runtime_error("openssl failed: " + command);
    }
  }
}

// nginx over TLS with HTTP/2 on its port, and over plain HTTP on `plainPort`, logging each
// request's protocol to `log`.
test::NginxServer::Options HttpsAndPlain(const fs::path& www, const fs::path& tls, int plainPort,
                                         const fs::path& log) {
  std::string server = "    listen 127.0.0.1:";
  server += std::to_string(plainPort);
  server += ";\n    ssl_certificate " + test::NginxQuote((tls / "server.crt").string()) +
            ";\n    ssl_certificate_key " + test::NginxQuote((tls / "server.key").string()) +
            ";\n    access_log " + test::NginxQuote(log.string()) + " protocol;";
  return {.root = www,
          .listenParameters = "ssl http2",
          .serverDirectives = server,
          .httpDirectives = "  log_format protocol '$server_protocol $connection $request_uri';"};
}

// "nginx logged 2001 HTTP/2.0 on 5 connections, 1 HTTP/1.1 on 1" from a log of
// "$server_protocol $connection ..." lines.
std::string ProtocolsLogged(const fs::path& log) {
  std::map<std::string, std::pair<int, std::set<std::string>>> seen;  // requests, connections
  std::ifstream in(log);
  for (std::string protocol, connection, uri; in >> protocol >> connection >> uri;) {
    ++seen[protocol].first;
    seen[protocol].second.insert(connection);
  }
  std::string text;
  for (const auto& [protocol, requests] : seen) {
    text += text.empty() ? "nginx logged " : ", ";
    text += std::to_string(requests.first) + " " + protocol + " on " +
            std::to_string(requests.second.size()) + " connection(s)";
  }
  return text.empty() ? "nginx logged nothing" : text;
}

// The same 2 000 files over HTTPS (HTTP/2 offered) behind the 50 ms round trip, with the
// launcher's default settings; Settings.xml itself comes over plain HTTP, as it always does.
void BM_SmallFilesOverHttpsVersusAria2(benchmark::State& state) {
  const fs::path www = SmallFiles();
  const fs::path tls = BenchDir() / "https";
  MakeTestCertificates(tls);
  const fs::path log = tls / "access.log";
  const int plainPort = test::FreeLoopbackPort();
  test::NginxServer nginx(BenchDir() / "small-https-nginx",
                          HttpsAndPlain(www, tls, plainPort, log));
  DelayProxy secure({.upstreamPort = nginx.port()});
  DelayProxy plain({.upstreamPort = plainPort});
  const std::string base = "https://127.0.0.1:" + std::to_string(secure.port());
  PointSettingsAt(www, "small", base);
  // Our children trust the test CA; aria2c is told on its command line.
  const test::ScopedEnv trust("KESTRUNE_CA_FILE", (tls / "ca.crt").string());
  const std::string aria2 =
      Aria2ThenXz(www, base, BenchDir(), 16, "--ca-certificate=" + Quote(tls / "ca.crt"));

  for (auto _ : state) {
    Compare(state,
            "patch pass of 2000 files of 4-16 KiB over HTTPS behind a 50 ms round trip, "
            "default settings",
            "127.0.0.1:" + std::to_string(plain.port()), {{"aria2c-j16+xz", aria2, {}}},
            kSmallFiles, [&] {
              fs::resize_file(log, 0);  // nginx appends: only our run's requests
              const int before = secure.connections() + plain.connections();
              return [&, before] {
                return std::to_string(secure.connections() + plain.connections() - before) +
                       " connections, " + ProtocolsLogged(log);
              };
            });
  }
}
BENCHMARK(BM_SmallFilesOverHttpsVersusAria2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Our runs of the small files with each number of transfers asked, and aria2c's.
struct TransfersTable {
  std::vector<int> asked;
  std::map<int, std::vector<double>> seconds, connections;
  std::vector<double> aria2;
};

// One round: ours with each number asked, then aria2c.
void TransfersRound(TransfersTable& table, const fs::path& www, DelayProxy& proxy,
                    const std::string& aria2, int round) {
  const fs::path game = BenchDir() / "transfer-game", theirs = BenchDir() / "transfer-theirs";
  std::printf("  round %d:", round);
  for (const int transfers : table.asked) {
    PointSettingsAt(www, "small", proxy.Url(""), transfers);
    const int before = proxy.connections();
    const MeasuredRun run = Ours("127.0.0.1:" + std::to_string(proxy.port()), game);
    fs::remove_all(game);
    table.seconds[transfers].push_back(run.seconds);
    table.connections[transfers].push_back(proxy.connections() - before);
    std::printf(" %d transfers %.2f s (%d connections),", transfers, run.seconds,
                proxy.connections() - before);
  }
  const MeasuredRun r = Theirs(aria2, theirs);
  table.aria2.push_back(r.seconds);
  std::printf(" aria2c-j16+xz %.2f s", r.seconds);
  if (const std::size_t files = CountFiles(theirs); r.exitCode != 0 || files != kSmallFiles) {
    std::printf(" [exit %d, %zu of %d files]", r.exitCode, files, kSmallFiles);
  }
  std::printf("\n");
  std::fflush(stdout);
  fs::remove_all(theirs);
}

// The small files over plain HTTP behind the 50 ms round trip with 4, 8 and 16 transfers asked
// in Settings.xml (KESTRUNE_BENCH_TRANSFERS does not apply), against aria2c -j16: what the
// default number of transfers costs.
void BM_SmallFilesByTransfersAskedVersusAria2(benchmark::State& state) {
  const fs::path www = SmallFiles();
  test::NginxServer nginx(BenchDir() / "small-nginx", {.root = www});
  DelayProxy proxy({.upstreamPort = nginx.port()});
  const std::string aria2 = Aria2ThenXz(www, proxy.Url(""), BenchDir(), 16);
  for (auto _ : state) {
    TransfersTable table;
    table.asked = {4, 8, 16};
    for (int round = 0; round < Rounds(); ++round) {
      TransfersRound(table, www, proxy, aria2, round + 1);
    }
    const double theirs = Median(table.aria2);
    std::printf(
        "patch pass of 2000 files of 4-16 KiB over plain HTTP behind a 50 ms round trip, by "
        "transfers asked (medians of %d, ratio = ours / aria2c-j16+xz at %.2f s):\n",
        Rounds(), theirs);
    for (const int transfers : table.asked) {
      const double ours = Median(table.seconds[transfers]);
      std::printf("  %2d transfers: ours %.2f s, ratio %.2f, %.0f connections to nginx\n",
                  transfers, ours, ours / theirs, Median(table.connections[transfers]));
      state.counters["s_" + std::to_string(transfers)] = ours;
      state.counters["ratio_" + std::to_string(transfers)] = ours / theirs;
    }
    std::fflush(stdout);
    state.SetIterationTime(Median(table.seconds[table.asked.front()]));
  }
}
BENCHMARK(BM_SmallFilesByTransfersAskedVersusAria2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The set "big" from nginx on loopback.
void BM_BigFilesOnLoopbackVersusAria2AndCurl(benchmark::State& state) {
  const fs::path www = BigFiles();
  test::NginxServer nginx(BenchDir() / "big-nginx", {.root = www});
  const std::string base = nginx.Url("");
  PointSettingsAt(www, "big", base, TransfersAsked());
  for (auto _ : state) {
    Compare(state, "patch pass of 200 files / 500 MB on loopback",
            "127.0.0.1:" + std::to_string(nginx.port()),
            {{"aria2c-j8+xz", Aria2ThenXz(www, base, BenchDir(), 8), {}},
             {"curl+xz", CurlThenXz(www, base, BenchDir()), {}}},
            kBigFiles);
  }
}
BENCHMARK(BM_BigFilesOnLoopbackVersusAria2AndCurl)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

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

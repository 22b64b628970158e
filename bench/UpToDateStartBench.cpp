// An up-to-date start of a 50 000-file game, on the wire: the requests, and the bytes each way,
// that nginx logs for a start of the console launcher whose per-user folder kept the lists of
// the start before, and for starts whose kept lists were removed (each list fetched, with and
// without gzip on the server). In a build whose launcher takes the publisher's key from the
// environment, the same signed.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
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

constexpr int kEntries = 50000;

// nginx serving the set, logging "$request_uri $bytes_sent $request_length" for each request,
// with gzip for the XML documents or without.
test::NginxServer::Options Logged(const fs::path& www, const fs::path& log, bool gzip) {
  std::string server = "    types { application/xml xml; }\n    access_log ";
  server += test::NginxQuote(log.string()) + " wire;";
  if (gzip) server += "\n    gzip on;\n    gzip_types application/xml;";
  return {.root = www,
          .serverDirectives = server,
          .httpDirectives = "  log_format wire '$request_uri $bytes_sent $request_length';"};
}

// What nginx logged of one start.
struct Wire {
  int requests = 0;
  std::uint64_t sent = 0;      // headers and bodies
  std::uint64_t received = 0;  // the requests' own bytes
  int files = 0;               // requests under /files/
  std::string uris;            // the other requests, in order
};

Wire ReadWire(const fs::path& log) {
  Wire wire;
  std::ifstream in(log);
  std::string uri;
  std::uint64_t sent = 0, length = 0;
  while (in >> uri >> sent >> length) {
    ++wire.requests;
    wire.sent += sent;
    wire.received += length;
    if (uri.starts_with("/files/")) {
      ++wire.files;
    } else {
      wire.uris += wire.uris.empty() ? "" : " ";
      wire.uris += uri;
    }
  }
  return wire;
}

// A minisign key without a passphrase, made once in BenchDir().
struct SigningKey {
  fs::path secret;
  std::string publicLine;  // as KESTRUNE_PUBLIC_KEY takes it
};

SigningKey MakeKey() {
  const fs::path pub = BenchDir() / "many-key.pub", secret = BenchDir() / "many-key.key";
  if (!fs::exists(secret) || !fs::exists(pub)) {
    fs::remove(secret);
    fs::remove(pub);
    const std::string command = "minisign -G -W -p " + Quote(pub) + " -s " + Quote(secret);
    if (test::CommandStatus(command + " >/dev/null 2>&1") != 0) {
      throw std::runtime_error("minisign failed: " + command);
    }
  }
  std::ifstream in(pub);
  std::string comment, line;
  std::getline(in, comment);
  std::getline(in, line);
  return {secret, line};
}

// FILE.minisig of release serial 1, signed now.
void Sign(const SigningKey& key, const fs::path& file) {
  std::string comment = "file:" + file.filename().string();
  comment += " serial:1 time:" + std::to_string(std::time(nullptr));
  fs::remove(file.string() + ".minisig");
  const std::string command = "minisign -S -s " + Quote(key.secret) + " -m " + Quote(file) +
                              " -t '" + comment + "' >/dev/null 2>&1";
  if (test::CommandStatus(command) != 0) throw std::runtime_error("minisign failed: " + command);
}

struct Variant {
  const char* label;
  const char* counter;
  bool keepLists;
  bool gzip;
  bool isSigned;
};

// Signed starts after the unsigned ones: a start with the key remembers the release's serial.
constexpr Variant kVariants[] = {
    {"unsigned, lists kept", "kept", true, false, false},
    {"unsigned, lists removed, no gzip", "fetched", false, false, false},
    {"unsigned, lists removed, gzip on", "fetched_gzip", false, true, false},
    {"signed, lists kept", "signed_kept", true, false, true},
    {"signed, lists removed, no gzip", "signed_fetched", false, false, true},
    {"signed, lists removed, gzip on", "signed_fetched_gzip", false, true, true},
};

// A launcher built to take the publisher's key from the environment checks signatures.
constexpr bool kSignedStarts = KESTRUNE_BENCH_KEY_FROM_ENV;

// Everything the starts share: the set, its game folder (up to date once the first start has
// run) and a server with gzip and one without.
struct Setup {
  fs::path www;
  fs::path game;
  SigningKey key;
  struct Server {
    fs::path log;
    test::NginxServer* nginx = nullptr;
  } plain, gzip;
};

std::string Size(std::uint64_t bytes) {
  char text[48];
  if (bytes < 100000) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(text, sizeof text, "%.2f MB", bytes / 1e6);
  }
  return text;
}

// One start of the console launcher in the set's game folder as `variant` says.
Wire StartOnce(const Setup& setup, const Variant& variant, double& seconds) {
  const Setup::Server& server = variant.gzip ? setup.gzip : setup.plain;
  PointSettingsAt(setup.www, "many", server.nginx->Url(""));
  std::map<std::string, std::string> env;
  if (variant.isSigned) {
    Sign(setup.key, setup.www / "pts" / "Settings.xml");
    env["KESTRUNE_PUBLIC_KEY"] = setup.key.publicLine;
  }
  if (!variant.keepLists) RemoveKept(setup.game.string() + "-config", ".kept");
  fs::resize_file(server.log, 0);
  const MeasuredRun run =
      Start(setup.game, "127.0.0.1:" + std::to_string(server.nginx->port()), env);
  seconds = run.seconds;
  const Wire wire = ReadWire(server.log);
  if (run.exitCode != 0 || wire.files != 0) {
    std::printf("  the start ended with code %d after %d file requests: %s\n", run.exitCode,
                wire.files, test::ReadFile(setup.game.string() + ".out").c_str());
  }
  return wire;
}

// The first start, with 16 transfers asked: the files it lacks fetched, each list kept. The game
// folder and its per-user folder are kept between runs: 50 000 files take long to write and,
// on a file system that discards, longer to remove.
void BringUpToDate(const Setup& setup) {
  fs::create_directories(setup.game);
  PointSettingsAt(setup.www, "many", setup.plain.nginx->Url(""), 16);
  fs::resize_file(setup.plain.log, 0);
  const MeasuredRun run =
      Start(setup.game, "127.0.0.1:" + std::to_string(setup.plain.nginx->port()));
  const Wire wire = ReadWire(setup.plain.log);
  std::printf(
      "start that brings the game of %d files up to date: exit %d, %.1f s, %d requests (%d "
      "files), %s sent\n",
      kEntries, run.exitCode, run.seconds, wire.requests, wire.files, Size(wire.sent).c_str());
  std::fflush(stdout);
}

void BM_UpToDateStartOnTheWire(benchmark::State& state) {
  Setup setup;
  setup.www = ManyTinyFiles("many", kEntries);
  setup.game = BenchDir() / "many-game";
  setup.plain.log = BenchDir() / "many-access.log";
  setup.gzip.log = BenchDir() / "many-gzip-access.log";
  test::NginxServer plain(BenchDir() / "many-nginx", Logged(setup.www, setup.plain.log, false));
  test::NginxServer gzip(BenchDir() / "many-gzip-nginx", Logged(setup.www, setup.gzip.log, true));
  setup.plain.nginx = &plain;
  setup.gzip.nginx = &gzip;
  if (kSignedStarts) {
    setup.key = MakeKey();
    for (const char* list : {"patchlist.xml", "criticalpatchlist.xml"}) {
      Sign(setup.key, setup.www / list);
    }
  } else {
    std::printf(
        "signed starts left out: the launcher takes no key from the environment "
        "(configure with -DKESTRUNE_KEY_FROM_ENV=ON)\n");
  }
  for (auto _ : state) {
    BringUpToDate(setup);
    for (const Variant& variant : kVariants) {
      if (variant.isSigned && !kSignedStarts) continue;
      double seconds = 0;
      const Wire wire = StartOnce(setup, variant, seconds);
      std::printf(
          "up-to-date start of %d files, %s: %d requests, %s sent, %s of requests, %.2f s "
          "(%s)\n",
          kEntries, variant.label, wire.requests, Size(wire.sent).c_str(),
          Size(wire.received).c_str(), seconds, wire.uris.c_str());
      std::fflush(stdout);
      state.counters[std::string("requests_") + variant.counter] = wire.requests;
      state.counters[std::string("sent_") + variant.counter] = static_cast<double>(wire.sent);
    }
    state.SetIterationTime(1);
  }
}
BENCHMARK(BM_UpToDateStartOnTheWire)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kestrune::bench

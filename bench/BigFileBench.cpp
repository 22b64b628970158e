// One big game-like file from nginx at a capped rate, as a player on a real link gets it: the
// console launcher's whole run (list, fetch, unpack, checks, install) against curl alone
// fetching the .lzma at the same cap; the launcher unpacks while the bytes arrive, so that the
// file costs little more than its download. KESTRUNE_BENCH_BIG_MIB: the file's size in MiB
// (default 1024; 64 or 256 for a quick run); KESTRUNE_BENCH_RATE: the cap in bytes per second
// (default 12 500 000, nginx's limit_rate).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "BenchSupport.h"
#include "GameLike.h"
#include "NginxServer.h"
#include "TestSupport.h"
#include "TransferSupport.h"

namespace kestrune::bench {
namespace {

namespace fs = std::filesystem;

long FromEnvironment(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atol(value) > 0 ? std::atol(value) : fallback;
}

// What the record of our last run says the unpacking had read when the last byte came.
std::string ReadBeforeTheEnd() {
  const fs::path config = BenchDir() / "transfer-game-config";
  const std::string mark = "was unpacked while it arrived, ";
  for (const auto& e : fs::recursive_directory_iterator(config)) {
    if (e.path().filename() != "KestruneUpdater.log") continue;
    for (const std::string& line : test::Lines(test::ReadFile(e.path().string()))) {
      const std::size_t at = line.find(mark);
      if (at == std::string::npos) continue;
      std::istringstream figures(line.substr(at + mark.size()));
      double read = 0, of = 0;
      std::string word;
      figures >> read >> word >> word >> of;
      char text[64];
      std::snprintf(text, sizeof text, "%.0f%% read before the last byte", 100 * read / of);
      return text;
    }
  }
  return "not unpacked while it arrived";
}

void BM_BigFileAtACapVersusCurl(benchmark::State& state) {
  const long mib = FromEnvironment("KESTRUNE_BENCH_BIG_MIB", 1024);
  const long rate = FromEnvironment("KESTRUNE_BENCH_RATE", 12'500'000);
  const std::string name = Numbered("capped-", mib);
  const fs::path www = Published(name, "-1", [mib](const fs::path& release) {
    std::mt19937 random(5);
    WriteText(
        release / "world.pak",
        test::GameLike(static_cast<std::size_t>(mib) * (1 << 20) / test::kGameLikeBlock, random));
  });
  const fs::path lzma = www / "files" / "world.pak.lzma";
  std::system(("cat " + Quote(lzma) + " >/dev/null").c_str());
  test::NginxServer nginx(
      BenchDir() / (name + "-nginx"),
      {.root = www, .serverDirectives = "    limit_rate " + std::to_string(rate) + ";"});
  PointSettingsAt(www, name, nginx.Url(""), TransfersAsked());
  const double packedMB = static_cast<double>(fs::file_size(lzma)) / 1e6;
  std::printf(
      "%ld MiB game-like file, its .lzma %.1f MB, at %.1f MB/s: the transfer alone takes "
      "%.1f s\n",
      mib, packedMB, rate / 1e6, packedMB * 1e6 / static_cast<double>(rate));
  for (auto _ : state) {
    Compare(state, Numbered("one ", mib, " MiB game-like file at a capped rate, ready to play"),
            "127.0.0.1:" + std::to_string(nginx.port()),
            {{"curl", "curl -s -o world.pak.lzma " + nginx.Url("/files/world.pak.lzma"), {}}}, 1,
            [] { return std::function<std::string()>(ReadBeforeTheEnd); });
  }
}
BENCHMARK(BM_BigFileAtACapVersusCurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kestrune::bench

// Sha256 over a 256 MiB buffer in memory, printed as MB=<megabytes>/s: what every checked or
// published file pays for its digest, apart from reading it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "hash/Sha256.h"
#include "hash/Sha256Behind.h"

namespace {

constexpr std::size_t kBufferSize = std::size_t{256} << 20;
// As the scan and the unpack feed it: a read buffer at a time.
constexpr std::size_t kPiece = std::size_t{256} << 10;

const std::string& Buffer() {
  static const std::string bytes = [] {
    std::string b(kBufferSize, '\0');
    std::mt19937_64 random(42);
    for (std::size_t at = 0; at < b.size(); at += 8) {
      const std::uint64_t word = random();
      b.replace(at, 8, reinterpret_cast<const char*>(&word), 8);
    }
    return b;
  }();
  return bytes;
}

void BM_Sha256(benchmark::State& state) {
  const std::string& bytes = Buffer();
  for (auto _ : state) {
    kestrune::Sha256 hash;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      hash.Update(bytes.data() + at, kPiece);
    }
    benchmark::DoNotOptimize(hash.HexDigest());
  }
  state.counters["MB"] = benchmark::Counter(static_cast<double>(kBufferSize) / 1e6,
                                            benchmark::Counter::kIsIterationInvariantRate);
}

// What the feeding thread pays, as a decoder feeds the check of what it decodes: summing in
// place, or handing the data to Sha256Behind's thread. Wall time: the point is the overlap.
template <typename Hash>
void BM_FeedingThread(benchmark::State& state) {
  const std::string& bytes = Buffer();
  for (auto _ : state) {
    Hash hash;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      hash.Update(bytes.data() + at, kPiece);
      // A decoder's own work on each piece, about as long as summing it at 2 GB/s.
      benchmark::DoNotOptimize(
          kestrune::Sha256Hex(std::string_view(bytes.data() + at, kPiece / 2)));
    }
    benchmark::DoNotOptimize(hash.HexDigest());
  }
  state.counters["MB"] = benchmark::Counter(static_cast<double>(kBufferSize) / 1e6,
                                            benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_FeedingThread<kestrune::Sha256>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FeedingThread<kestrune::Sha256Behind>)->Unit(benchmark::kMillisecond)->UseRealTime();

// Processor time, not wall time: one thread that only computes, on a machine others share.
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond)->MinTime(2);

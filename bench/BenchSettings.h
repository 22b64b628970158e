#pragma once
// The benchmarks' own KESTRUNE_BENCH_* variables as the caller set them. The test support drops
// every KESTRUNE_ variable from the environment as the program starts (so that no launcher
// setting leaks into a child), these too; the environment the kernel handed the process still
// has them.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace kestrune::bench {

// Puts the caller's KESTRUNE_BENCH_* back into the environment; call before reading them.
inline void RestoreBenchSettings() {
  std::ifstream in("/proc/self/environ", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = std::min(all.find('\0', at), all.size());
    const std::string entry = all.substr(at, end - at);
    const std::size_t eq = entry.find('=');
    if (entry.starts_with("KESTRUNE_BENCH_") && eq != std::string::npos) {
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 0);
    }
    at = end + 1;
  }
}

}  // namespace kestrune::bench

#pragma once
// Game-like data for tests and benchmarks: per block, text-like records (compressible) or noise,
// about one block in three noise.

#include <cstddef>
#include <random>
#include <string>

namespace kestrune::test {

inline constexpr std::size_t kGameLikeBlock = 64 << 10;

inline std::string GameLike(std::size_t blocks, std::mt19937& random) {
  std::string data;
  data.reserve(blocks * kGameLikeBlock);
  for (std::size_t b = 0; b < blocks; ++b) {
    if (random() % 3 == 0) {
      for (std::size_t k = 0; k < kGameLikeBlock; ++k) data += static_cast<char>(random());
      continue;
    }
    const std::size_t end = data.size() + kGameLikeBlock;
    while (data.size() < end) {
      std::string record = "mesh " + std::to_string(random() % 5000) + " lod " +
                           std::to_string(random() % 4) + " tex " + std::to_string(random() % 900) +
                           "\n";
      data += record.substr(0, end - data.size());
    }
  }
  return data;
}

}  // namespace kestrune::test

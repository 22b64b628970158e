#pragma once
// Game-like data of any size, made piece by piece from a seed so that files of gigabytes are
// written streaming and two versions of one file share what they should: per 64 KiB block,
// text-like records (compressible) or noise, about one block in three noise. Every block comes
// from its own seed and index, so content never repeats at short or long distances.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace kestrune::bench {

class GameLikeStream {
 public:
  static constexpr std::size_t kBlock = std::size_t{64} << 10;

  explicit GameLikeStream(std::uint64_t seed) : seed_(seed) {}
  // Bytes [offset, offset + size) of the endless stream.
  void Read(std::uint64_t offset, char* out, std::size_t size) const;

 private:
  void Block(std::uint64_t index, char* out) const;

  std::uint64_t seed_;
};

// One version of a file: parts of the stream in the file's order (a move is the same parts
// in another order), then one `changeUnit` in `changeEvery` replaced by fresh noise, once for
// each of `changeRounds` seeds from `changeSeed` on: round k is release k + 1's edit on top of
// the ones before, other units for each seed while rounds stay below `changeEvery`.
struct GameLikeVersion {
  struct Part {
    std::uint64_t offset = 0;  // in the stream
    std::uint64_t length = 0;
  };
  std::vector<Part> parts;
  std::uint64_t changeEvery = 0;  // 0: nothing changed
  std::size_t changeUnit = 4096;
  std::uint64_t changeSeed = 0;  // which unit of each run of `changeEvery` and its noise
  std::uint64_t changeRounds = 1;
};

// The first `size` bytes of the stream, as they come.
inline GameLikeVersion Whole(std::uint64_t size) {
  return {.parts = {{0, size}}};
}

// `version` with one 4 KiB block in 100 replaced: what the next release of a file often is.
inline GameLikeVersion OnePercentChanged(GameLikeVersion version) {
  version.changeEvery = 100;
  version.changeUnit = 4096;
  version.changeSeed = 7;
  return version;
}

// Writes `version` of `stream` to `path` (its folder made), a few MiB in memory at a time.
void WriteGameLike(const std::filesystem::path& path, const GameLikeStream& stream,
                   const GameLikeVersion& version);

}  // namespace kestrune::bench

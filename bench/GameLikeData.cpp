#include "GameLikeData.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <stdexcept>

namespace kestrune::bench {

namespace {

std::uint64_t Mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// splitmix64: a few cycles per 8 bytes, so gigabytes take seconds. Its states step by a
// constant, so the start is mixed from both numbers: started from plain sums, two blocks'
// sequences would run into each other and repeat content.
class Random {
 public:
  Random(std::uint64_t seed, std::uint64_t index) : state_(Mix(Mix(seed) + index)) {}
  std::uint64_t operator()() {
    state_ += 0x9E3779B97F4A7C15u;
    return Mix(state_);
  }

 private:
  std::uint64_t state_;
};

// Keeps the noise of changed units apart from the stream's blocks of the same seed.
constexpr std::uint64_t kChangeSalt = 0x6368616E67656421u;

void Noise(char* out, std::size_t size, Random& random) {
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    const std::uint64_t word = random();
    std::memcpy(out + at, &word, 8);
  }
  const std::uint64_t tail = random();
  std::memcpy(out + at, &tail, size - at);
}

char* Append(char* at, const char* text) {
  const std::size_t length = std::strlen(text);
  std::memcpy(at, text, length);
  return at + length;
}

char* AppendNumber(char* at, std::uint64_t number) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  while (count > 0) *at++ = digits[--count];
  return at;
}

// Lines such as "mesh 4711 lod 2 tex 815", the last one cut at the end.
void Records(char* out, std::size_t size, Random& random) {
  char record[64];
  for (std::size_t done = 0; done < size;) {
    const std::uint64_t r = random();
    char* at = AppendNumber(Append(record, "mesh "), r % 5000);
    at = AppendNumber(Append(at, " lod "), (r >> 20) % 4);
    at = AppendNumber(Append(at, " tex "), (r >> 32) % 900);
    *at++ = '\n';
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(at - record), size - done);
    std::memcpy(out + done, record, n);
    done += n;
  }
}

// Replaces the changed units that overlap the `size` bytes at `offset` of the file.
void Change(const GameLikeVersion& v, std::uint64_t offset, char* data, std::size_t size) {
  if (v.changeEvery == 0 || size == 0) return;
  const std::uint64_t first = offset / v.changeUnit;
  const std::uint64_t last = (offset + size - 1) / v.changeUnit;
  std::vector<char> unit(v.changeUnit);
  for (std::uint64_t seed = v.changeSeed; seed < v.changeSeed + v.changeRounds; ++seed) {
    const std::uint64_t phase = seed % v.changeEvery;
    for (std::uint64_t u =
             first + (v.changeEvery - (first + phase) % v.changeEvery) % v.changeEvery;
         u <= last; u += v.changeEvery) {
      Random random(seed ^ kChangeSalt, u);
      Noise(unit.data(), unit.size(), random);
      const std::uint64_t from = std::max(offset, u * v.changeUnit);
      const std::uint64_t to = std::min(offset + size, (u + 1) * v.changeUnit);
      std::memcpy(data + (from - offset), unit.data() + (from - u * v.changeUnit), to - from);
    }
  }
}

}  // namespace

void GameLikeStream::Block(std::uint64_t index, char* out) const {
  Random random(seed_, index);
  if (random() % 3 == 0) {
    Noise(out, kBlock, random);
  } else {
    Records(out, kBlock, random);
  }
}

void GameLikeStream::Read(std::uint64_t offset, char* out, std::size_t size) const {
  std::vector<char> scratch;
  while (size > 0) {
    const std::uint64_t index = offset / kBlock;
    const std::size_t within = offset % kBlock;
    const std::size_t n = std::min(kBlock - within, size);
    if (n == kBlock) {
      Block(index, out);
    } else {
      scratch.resize(kBlock);
      Block(index, scratch.data());
      std::memcpy(out, scratch.data() + within, n);
    }
    offset += n;
    out += n;
    size -= n;
  }
}

void WriteGameLike(const std::filesystem::path& path, const GameLikeStream& stream,
                   const GameLikeVersion& version) {
  constexpr std::size_t kChunk = std::size_t{4} << 20;
  struct Chunk {
    std::uint64_t streamOffset = 0, fileOffset = 0;
    std::size_t size = 0;
  };
  std::vector<Chunk> chunks;
  std::uint64_t at = 0;
  for (const GameLikeVersion::Part& part : version.parts) {
    for (std::uint64_t done = 0; done < part.length; done += chunks.back().size) {
      chunks.push_back(
          {part.offset + done, at + done,
           static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, part.length - done))});
    }
    at += part.length;
  }
  auto make = [&](const Chunk& chunk, std::vector<char>& into) {
    stream.Read(chunk.streamOffset, into.data(), chunk.size);
    Change(version, chunk.fileOffset, into.data(), chunk.size);
  };
  std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  // The next chunk is made while this one is written: the disk is the bound, not the making.
  std::vector<char> buffers[2] = {std::vector<char>(kChunk), std::vector<char>(kChunk)};
  std::future<void> next;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i == 0) {
      make(chunks[0], buffers[0]);
    } else {
      next.get();
    }
    if (i + 1 < chunks.size()) {
      next = std::async(std::launch::async, make, std::cref(chunks[i + 1]),
                        std::ref(buffers[(i + 1) % 2]));
    }
    file.write(buffers[i % 2].data(), static_cast<std::streamsize>(chunks[i].size));
  }
  file.close();
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace kestrune::bench

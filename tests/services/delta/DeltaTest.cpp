// Deltas made and applied on real files, checked by the zstd command piece by piece.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Platform.h"
#include "TestSupport.h"
#include "delta/ZstdDelta.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::ReadFile;
using test::WriteFile;

constexpr std::size_t kKiB = 1024;

// Small pieces, so that files of a few MiB have many of them.
DeltaOptions SmallPieces() {
  // With 256 KiB segments, a 4 MiB new file is made in 16 pieces, each with up to 512 KiB of
  // old-file reference.
  DeltaOptions options;
  options.segmentBytes = 256 * kKiB;
  options.referenceBytes = 512 * kKiB;
  options.level = 3;
  return options;
}

// Opens old and new for reading and creates the delta. The output is closed before returning so
// the caller can read the delta back, and a nullopt from MakeDelta becomes an exception.
std::uint64_t Make(const std::string& oldPath, const std::string& newPath,
                   const std::string& deltaPath, const DeltaOptions& options) {
  platform::File old = platform::File::OpenRead(oldPath, platform::File::Share::ReadWrite);
  platform::File source = platform::File::OpenRead(newPath, platform::File::Share::ReadWrite);
  platform::File out = platform::File::Create(deltaPath);
  const std::optional<std::uint64_t> size = MakeDelta(old, source, out, options);
  out.Close();
  if (!size) throw std::runtime_error("no delta");
  return *size;
}

// A path as the zstd command on the host names it, quoted.
std::string Host(const fs::path& path) {
  // The host path is quoted for the shell, so paths with spaces survive the command line.
  return test::ShellQuote(test::HostPath(path));
}

// Reads a little-endian number starting from its last byte; bytes 5B 2A 4D 18 give 0x184D2A5B.
std::uint64_t LeNumber(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// Decodes a piecewise delta with the zstd command: each skippable frame's parts of the old
// file become one reference file, and the frame after it is decoded against that.
std::string DecodedByZstd(const std::string& old, const std::string& delta, const fs::path& dir) {
  // Each piece is a zstd skippable frame followed by a zstd frame. The skippable frame holds a
  // 4-byte magic and a 4-byte payload size; the payload holds a 4-byte tag, an 8-byte size and a
  // 4-byte part count (hence at + 20), then 16-byte offset/length pairs starting at at + 24.
  std::string result;
  std::size_t at = 0;
  for (int piece = 0; at < delta.size(); ++piece) {
    // 0x184D2A5B is a zstd skippable-frame magic, which a plain zstd decoder passes over.
    EXPECT_EQ(LeNumber(delta, at, 4), 0x184D2A5Bu);
    const std::size_t payload = LeNumber(delta, at + 4, 4);
    const std::size_t parts = LeNumber(delta, at + 20, 4);
    std::string reference;
    for (std::size_t p = 0; p < parts; ++p) {
      const std::size_t offset = LeNumber(delta, at + 24 + 16 * p, 8);
      const std::size_t length = LeNumber(delta, at + 32 + 16 * p, 8);
      reference += old.substr(offset, length);
    }
    // Skips the 8-byte skippable header and its payload to reach the compressed frame.
    at += 8 + payload;
    // The frame's exact length lets the piece be cut out on its own.
    const std::size_t frame = ZSTD_findFrameCompressedSize(delta.data() + at, delta.size() - at);
    EXPECT_FALSE(ZSTD_isError(frame));
    const fs::path ref = dir / ("ref" + std::to_string(piece));
    const fs::path zst = dir / ("piece" + std::to_string(piece) + ".zst");
    const fs::path out = dir / ("piece" + std::to_string(piece));
    WriteFile(ref.string(), reference);
    WriteFile(zst.string(), delta.substr(at, frame));
    test::CommandOutput("zstd -q -d -f --patch-from=" + Host(ref) + " " + Host(zst) + " -o " +
                        Host(out));
    result += ReadFile(out.string());
    at += frame;
  }
  return result;
}

// Replaces 4 KiB block 3 and every `every`-th block after it, each with fresh noise seeded seed +
// n, stopping when a whole block no longer fits. For 4 MiB (1024 blocks) and every = 100, the
// blocks changed are 3, 103, …, 1003: 11 blocks.
std::string WithBlocksChanged(std::string data, std::size_t every, unsigned seed) {
  for (std::size_t b = 3, n = 0; (b + 1) * 4 * kKiB <= data.size(); b += every, ++n) {
    data.replace(b * 4 * kKiB, 4 * kKiB, Bytes(4 * kKiB, seed + static_cast<unsigned>(n)));
  }
  return data;
}

struct RoundTrip {
  const char* name;
  std::function<std::string(const std::string&)> change;
  double mostOfNew;  // the delta's bytes at most this share of the new file's
};

TEST(Delta, RoundTripsSmallForChangesSpreadMovedAndInserted) {
  const std::string old = Bytes(4 << 20, 7);
  const std::vector<RoundTrip> cases = {
      {"1% of 4 KiB blocks", [](const std::string& o) { return WithBlocksChanged(o, 100, 90); },
       0.02},
      {"a 512 KiB region moved",
       [](const std::string& o) {
         // The region [512 KiB, 1 MiB) moves to just after 3 MiB; the result is still 4 MiB.
         std::string n = o.substr(0, 512 * kKiB) + o.substr(1024 * kKiB, 2048 * kKiB);
         return n + o.substr(512 * kKiB, 512 * kKiB) + o.substr(3072 * kKiB);
       },
       0.01},
      {"100 KiB inserted",
       [](const std::string& o) {
         return o.substr(0, 1000000) + Bytes(100 * kKiB, 5) + o.substr(1000000);
       },
       0.035},
      {"halves swapped",
       [](const std::string& o) { return o.substr(o.size() / 2) + o.substr(0, o.size() / 2); },
       0.01},
      {"cut to a tenth", [](const std::string& o) { return o.substr(3 << 20, 400 * kKiB); }, 0.01},
      {"all new", [](const std::string&) { return Bytes(3 << 20, 99); }, 1.01},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string changed = c.change(old);
    WriteFile(dir.file("old"), old);
    WriteFile(dir.file("new"), changed);
    const std::uint64_t size =
        Make(dir.file("old"), dir.file("new"), dir.file("d.zst"), SmallPieces());
    // For example, 0.02 of the 4 MiB in the 1% case allows at most about 83886 bytes.
    EXPECT_LE(size, c.mostOfNew * changed.size());
    const std::string delta = ReadFile(dir.file("d.zst"));
    EXPECT_EQ(DecodedByZstd(old, delta, dir.path()), changed);

    // The delta is applied in place to a copy of the old file, and ApplyDelta removes the delta
    // file afterwards.
    fs::copy_file(dir.path() / "old", dir.path() / "game");
    ApplyDelta(dir.file("d.zst"), dir.file("game"), {});
    EXPECT_EQ(ReadFile(dir.file("game")), changed);
    EXPECT_FALSE(fs::exists(dir.path() / "d.zst"));
  }
}

// With default options a 300 KiB file yields a single standard zstd frame, which the zstd command
// decodes against the whole old file.
TEST(Delta, SmallFilesKeepTheOneFrameEveryLauncherApplies) {
  test::TempDir dir;
  const std::string old = Bytes(300 * kKiB, 1);
  const std::string changed = WithBlocksChanged(old, 20, 4);
  WriteFile(dir.file("old"), old);
  WriteFile(dir.file("new"), changed);
  Make(dir.file("old"), dir.file("new"), dir.file("d.zst"), {});
  // One frame over the whole old file, as zstd's own delta mode writes it.
  test::CommandOutput("zstd -q -d -f --patch-from=" + Host(dir.path() / "old") + " " +
                      Host(dir.path() / "d.zst") + " -o " + Host(dir.path() / "by-zstd"));
  EXPECT_EQ(ReadFile(dir.file("by-zstd")), changed);
  ApplyDelta(dir.file("d.zst"), dir.file("old"), {});
  EXPECT_EQ(ReadFile(dir.file("old")), changed);
}

// Writes the low `width` bytes little-endian, the inverse of LeNumber.
void PutLe(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>(value >> (8 * i));
}

TEST(Delta, PiecesMadeByTheZstdCommandApply) {
  test::TempDir dir;
  const std::string old = Bytes(600 * kKiB, 11);
  // The new file is old's last 200 KiB, then 1000 new bytes, then old's first 400 KiB.
  const std::string changed = old.substr(400 * kKiB) + Bytes(1000, 2) + old.substr(0, 400 * kKiB);
  // Piece one from the old file's tail, piece two from two parts gathered.
  const std::vector<std::pair<std::string, std::vector<std::pair<std::size_t, std::size_t>>>>
      pieces = {{changed.substr(0, 201000), {{400 * kKiB, 200 * kKiB}}},
                {changed.substr(201000), {{0, 100 * kKiB}, {100 * kKiB, 300 * kKiB}}}};
  std::string delta;
  for (const auto& [data, parts] : pieces) {
    std::string reference, payload;
    for (const auto& [offset, length] : parts) reference += old.substr(offset, length);
    WriteFile(dir.file("ref"), reference);
    WriteFile(dir.file("piece"), data);
    test::CommandOutput("zstd -q -f --patch-from=" + Host(dir.path() / "ref") + " " +
                        Host(dir.path() / "piece") + " -o " + Host(dir.path() / "piece.zst"));
    // The payload is the tag, the piece's size, the part count and its offset/length pairs, the
    // layout DecodedByZstd reads.
    PutLe(payload, 0x3147534B, 4);  // "KSG1"
    PutLe(payload, data.size(), 8);
    PutLe(payload, parts.size(), 4);
    for (const auto& [offset, length] : parts) {
      PutLe(payload, offset, 8);
      PutLe(payload, length, 8);
    }
    PutLe(delta, 0x184D2A5B, 4);
    PutLe(delta, payload.size(), 4);
    delta += payload + ReadFile(dir.file("piece.zst"));
  }
  WriteFile(dir.file("d.zst"), delta);
  WriteFile(dir.file("game"), old);
  UnpackChecks checks;
  // A limit of exactly the new size still lets the delta apply.
  checks.maxSize = changed.size();
  ApplyDelta(dir.file("d.zst"), dir.file("game"), checks);
  EXPECT_EQ(ReadFile(dir.file("game")), changed);
}

// A delta damaged in one way, and what applying it must say.
struct Damage {
  const char* name;
  std::function<void(std::string& delta, std::string& old)> apply;
  DeltaError::Kind kind;
  std::optional<std::uint64_t> maxSize;
};

TEST(Delta, DamagedDeltasFailAndLeaveTheOldFileAsItWas) {
  const std::string old = Bytes(2 << 20, 3);
  const std::string changed = WithBlocksChanged(old, 30, 8);
  std::string good;
  {
    test::TempDir dir;
    WriteFile(dir.file("old"), old);
    WriteFile(dir.file("new"), changed);
    Make(dir.file("old"), dir.file("new"), dir.file("d.zst"), SmallPieces());
    good = ReadFile(dir.file("d.zst"));
  }
  using Kind = DeltaError::Kind;
  // Writing 0x40 to byte 30 sets byte 6 of the first part's 8-byte little-endian offset, making it
  // at least 0x40 << 48, far past the 2 MiB old file. The last case lowers maxSize to one byte
  // below the new size.
  const std::vector<Damage> cases = {
      {"cut in half", [](std::string& d, std::string&) { d.resize(d.size() / 2); }, Kind::Corrupt,
       std::nullopt},
      {"a part past the old file's end", [](std::string& d, std::string&) { d[24 + 6] = 0x40; },
       Kind::Corrupt, std::nullopt},
      {"bytes after the last piece", [](std::string& d, std::string&) { d += "tail"; },
       Kind::Corrupt, std::nullopt},
      {"another old file", [](std::string&, std::string& o) { o[100000] ^= 1; }, Kind::Corrupt,
       std::nullopt},
      {"no delta at all", [](std::string& d, std::string&) { d = "not a delta"; }, Kind::Corrupt,
       std::nullopt},
      {"more than the list vouches for", [](std::string&, std::string&) {}, Kind::Oversized,
       changed.size() - 1},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // Each case damages its own copies of the delta and the old file.
    std::string delta = good, base = old;
    c.apply(delta, base);
    WriteFile(dir.file("d.zst"), delta);
    WriteFile(dir.file("game"), base);
    UnpackChecks checks;
    checks.maxSize = c.maxSize;
    try {
      ApplyDelta(dir.file("d.zst"), dir.file("game"), checks);
      // Reached only if ApplyDelta did not throw.
      ADD_FAILURE() << "applied";
    } catch (const DeltaError& error) {
      EXPECT_EQ(error.kind(), c.kind) << error.what();
    }
    // A failure leaves the old file as it was, no temporary file beside it, and the delta removed.
    EXPECT_EQ(ReadFile(dir.file("game")), base);
    EXPECT_FALSE(fs::exists(dir.path() / "game~kestrune.tmp"));
    EXPECT_FALSE(fs::exists(dir.path() / "d.zst"));
  }
}

}  // namespace
}  // namespace kestrune

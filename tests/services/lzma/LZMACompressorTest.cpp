/*
 * Checks that CompressFile's output decodes byte-exact both with DecompressFile and with the xz
 * tool. It also checks that the 13-byte header holds the properties byte, a dictionary no larger
 * than the input needs and the input size. The PackChecks hooks must see every byte read and may
 * refuse the result. A refusal, a header size that disagrees with the input, or a missing input
 * leaves no output file, and bad presets and unwritable paths throw. Helpers build repetitive
 * input, read little-endian header fields and check which LzmaEncodeError kind a call throws.
 */
#include "lzma/LZMACompressor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "Platform.h"
#include "TestSupport.h"
#include "lzma/LZMADecompressor.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using Kind = LzmaEncodeError::Kind;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Bytes with repeats far apart and near, so that the dictionary's size matters.
std::string Repetitive(std::size_t size) {
  std::string out;
  // Blocks are 1000 bytes from test::Bytes. The second argument cycles through seven values and
  // rises by one every 50 blocks, so equal blocks recur both near each other and far apart.
  for (unsigned i = 0; out.size() < size; ++i) out += test::Bytes(1000, i % 7 + (i / 50));
  // The last block may overshoot, and cutting it gives exactly size bytes.
  out.resize(size);
  return out;
}

std::uint64_t LittleEndian(const std::string& bytes, std::size_t offset, int width) {
  std::uint64_t value = 0;
  // Reads width bytes from offset, highest first, so the byte at offset ends up lowest. at()
  // throws if the field runs past the end of the string.
  for (int i = width - 1; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes.at(offset + i));
  }
  return value;
}

// Fails the test when call returns normally or throws an LzmaEncodeError of another kind.
// Exceptions of other types pass through to the test.
void ExpectEncodeError(const std::function<void()>& call, Kind kind) {
  try {
    call();
    ADD_FAILURE() << "no LzmaEncodeError";
  } catch (const LzmaEncodeError& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
  }
}

// ---------------------------------------------------------------------------
// What CompressFile writes unpacks byte-exact, by our decoder and by xz, and its header
// announces the size and a dictionary no larger than the data needs.

struct RoundTripCase {
  const char* name;
  std::size_t size;
  int preset;
  std::uint32_t dictionary;  // the preset's, cut down to the power of two the size needs
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << c.name;
}

class LzmaPack : public testing::TestWithParam<RoundTripCase> {};

// The header is one properties byte, a four-byte dictionary size and an eight-byte uncompressed
// size, both sizes little-endian.
TEST_P(LzmaPack, UnpacksByteExactWithTheSizeInTheHeader) {
  const RoundTripCase& c = GetParam();
  TempDir dir;
  const std::string original = Repetitive(c.size);
  WriteFile(dir.file("in"), original);
  PackChecks checks;
  checks.preset = c.preset;

  const std::uint64_t written = CompressFile(dir.file("in"), dir.file("in.lzma"), c.size, checks);

  const std::string packed = ReadFile(dir.file("in.lzma"));
  EXPECT_EQ(written, packed.size());
  ASSERT_GE(packed.size(), 13u);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), (2 * 5 + 0) * 9 + 3);  // lc 3, lp 0, pb 2
  EXPECT_EQ(LittleEndian(packed, 1, 4), c.dictionary);
  EXPECT_EQ(LittleEndian(packed, 5, 8), c.size);
  // The outside xz decoder is checked as well as DecompressFile, so that a fault shared by both of
  // this program's coders still shows.
  EXPECT_EQ(
      test::CommandOutput("xz --format=lzma -dc " +
                          test::ShellQuote(test::HostPath(test::Utf8Path(dir.file("in.lzma"))))),
      original);
  DecompressFile(dir.file("in.lzma"), dir.file("out"));
  EXPECT_EQ(ReadFile(dir.file("out")), original);
}

// Expected dictionaries: an empty or one-byte input still gets 4096, 65537 bytes round up to
// 131072, and 3 MiB at preset 1 stays at that preset's 1 MiB.
INSTANTIATE_TEST_SUITE_P(
    Sizes, LzmaPack,
    testing::Values(RoundTripCase{"empty", 0, 6, 4096}, RoundTripCase{"one_byte", 1, 0, 4096},
                    RoundTripCase{"just_above_a_power_of_two", 65537, 6, 131072},
                    RoundTripCase{"above_the_preset_dictionary", 3 << 20, 1, 1 << 20}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The caller sees what is read and may refuse it; a refusal or a failure leaves no output.

TEST(LzmaPackChecks, ObserverSeesEveryByteReadBeforeAcceptIsAsked) {
  TempDir dir;
  const std::string original = Repetitive(2500000);
  WriteFile(dir.file("in"), original);
  std::string seen;
  std::string seenWhenAsked;
  PackChecks checks;
  // observe collects every chunk read, in order. accept copies what has been seen so far, so the
  // test proves all input was observed before the verdict was asked.
  checks.observe = [&](const void* data, std::size_t size) {
    seen.append(static_cast<const char*>(data), size);
  };
  checks.accept = [&] {
    seenWhenAsked = seen;
    return true;
  };
  // 2.5 MB of input takes many reads, so the observer is called more than once.
  CompressFile(dir.file("in"), dir.file("in.lzma"), original.size(), checks);
  EXPECT_EQ(seen, original);
  EXPECT_EQ(seenWhenAsked, original);
}

TEST(LzmaPackChecks, RefusalsAndFailuresLeaveNoOutput) {
  TempDir dir;
  WriteFile(dir.file("in"), Repetitive(100000));
  const std::string out = dir.file("in.lzma");
  PackChecks refuse;
  refuse.accept = [] { return false; };
  // A false from accept is reported as Kind::Mismatch, and the output file must not exist
  // afterwards.
  ExpectEncodeError([&] { CompressFile(dir.file("in"), out, 100000, refuse); }, Kind::Mismatch);
  EXPECT_FALSE(fs::exists(test::Utf8Path(out)));

  // The header promised another size than the input has.
  for (const std::uint64_t size : {std::uint64_t{99999}, std::uint64_t{100001}}) {
    // A header size one byte short of the input, or one past it, is also a Mismatch with no output
    // left.
    ExpectEncodeError([&] { CompressFile(dir.file("in"), out, size); }, Kind::Mismatch);
    EXPECT_FALSE(fs::exists(test::Utf8Path(out))) << size;
  }

  // Presets below 0 or above 9 are refused with Kind::Preset.
  for (const int preset : {-1, 10}) {
    PackChecks checks;
    checks.preset = preset;
    ExpectEncodeError([&] { CompressFile(dir.file("in"), out, 100000, checks); }, Kind::Preset);
  }
  // A missing input raises platform::SystemError, not LzmaEncodeError, and no output file is made.
  EXPECT_THROW(CompressFile(dir.file("missing"), out, 0), platform::SystemError);
  EXPECT_FALSE(fs::exists(test::Utf8Path(out)));
  EXPECT_THROW(CompressFile(dir.file("in"), dir.file("no/such/folder.lzma"), 100000),
               platform::SystemError);
}

}  // namespace
}  // namespace kestrune

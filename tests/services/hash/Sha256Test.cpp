// SHA-256 of texts and files, checked against the standard's own examples and sha256sum.

#include "hash/Sha256.h"
#include "hash/Sha256Behind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace kestrune {
namespace {

TEST(Sha256, KnownDigestsOfTextsFedWholeOrInPieces) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 pieces;
  for (char c : two) pieces.Update(&c, 1);
  EXPECT_EQ(pieces.HexDigest(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// The standard's million "a"s, cut so that pieces end inside, on and across the 64-byte blocks,
// with empty pieces between them.
TEST(Sha256, MillionAsAgreeHoweverTheyAreCut) {
  const std::string million(1'000'000, 'a');
  const std::vector<std::vector<std::size_t>> cuts = {
      {million.size()}, {1}, {1, 63, 64, 65, 0, 127, 4096, 100003}, {999'999, 1}};
  for (const auto& cycle : cuts) {
    Sha256 hash;
    for (std::size_t at = 0, k = 0; at < million.size(); ++k) {
      const std::size_t n = std::min(cycle[k % cycle.size()], million.size() - at);
      hash.Update(n == 0 ? nullptr : million.data() + at, n);
      at += n;
    }
    EXPECT_EQ(hash.HexDigest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0")
        << "pieces of " << cycle.front() << " bytes first, " << cycle.size() << " sizes in turn";
  }
}

TEST(Sha256, OfSeveralMegabytesAgreesWithSha256sum) {
  test::TempDir dir;
  const std::string path = dir.file("data.bin");
  const std::string bytes = test::Bytes(3 << 20, 5);
  test::WriteFile(path, bytes);
  EXPECT_EQ(
      Sha256Hex(bytes),
      test::CommandOutput("sha256sum " + test::ShellQuote(test::HostPath(path))).substr(0, 64));
}

// Summed on its own thread: more than it lets wait at once, cut every way a decoder cuts, and
// dropped half fed without a hang.
TEST(Sha256Behind, AgreesWithSha256sumHoweverItIsFed) {
  test::TempDir dir;
  const std::string path = dir.file("data.bin");
  const std::string bytes = test::Bytes(Sha256Behind::kMostWaiting * 2 + 17, 6);
  test::WriteFile(path, bytes);
  const std::string expected =
      test::CommandOutput("sha256sum " + test::ShellQuote(test::HostPath(path))).substr(0, 64);
  for (const std::size_t piece :
       {std::size_t{1} << 16, Sha256Behind::kBlock, std::size_t{3} << 20, bytes.size()}) {
    Sha256Behind hash;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      hash.Update(bytes.data() + at, std::min(piece, bytes.size() - at));
    }
    EXPECT_EQ(hash.HexDigest(), expected) << "pieces of " << piece << " bytes";
  }
  EXPECT_EQ(Sha256Behind().HexDigest(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256Behind dropped;
  dropped.Update(bytes.data(), bytes.size());
}

}  // namespace
}  // namespace kestrune

// Which parts of the old file a piece of the new file refers to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delta/DeltaAnchors.h"
#include "delta/DeltaPlan.h"

namespace kestrune {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

// Each case names the segment's anchor matches, the old file's size and the byte budget, with the
// ranges expected back.
struct ReferenceCase {
  const char* name;
  // Read from the cases, each pair gives a position in the new file and the old-file position its
  // anchor matched.
  std::vector<AnchorMatch> matches;  // for the segment [8 MiB, 12 MiB) of the new file
  std::uint64_t oldSize;
  std::uint64_t budget;
  std::vector<DeltaRange> expected;
};

// In the first case every match is shifted by 12 MiB, so [8, 12) maps to {20 MiB, 4 MiB}. With a 9
// MiB old file, offset 8 MiB is pulled back to 5 MiB so the 4 MiB range ends at the old file's
// end. With a 1 MiB budget only the place with two matches survives, cut to 1 MiB.
TEST(DeltaPlan, ChoosesThePlacesTheSegmentsAnchorsCameFrom) {
  const std::vector<ReferenceCase> cases = {
      {"one place: the whole segment, displaced",
       {{8 * kMiB + 4096, 20 * kMiB + 4096},
        {9 * kMiB, 21 * kMiB},
        {10 * kMiB, 22 * kMiB},
        {11 * kMiB, 23 * kMiB}},
       100 * kMiB,
       64 * kMiB,
       {{20 * kMiB, 4 * kMiB}}},
      {"no match: the old file at the segment's own offset",
       {},
       100 * kMiB,
       64 * kMiB,
       {{8 * kMiB, 4 * kMiB}}},
      {"no match past a short old file's end", {}, 9 * kMiB, 64 * kMiB, {{5 * kMiB, 4 * kMiB}}},
      {"two places far apart, each with a reach around it",
       {{8 * kMiB + 4096, 50 * kMiB}, {9 * kMiB, 51 * kMiB}, {10 * kMiB, 2 * kMiB}},
       100 * kMiB,
       64 * kMiB,
       {{2 * kMiB - 256 * 1024, 512 * 1024}, {50 * kMiB - 4096, kMiB + 4096 + 256 * 1024}}},
      {"the most matched place first when the budget is short",
       {{8 * kMiB + 4096, 50 * kMiB}, {9 * kMiB, 51 * kMiB}, {10 * kMiB, 2 * kMiB}},
       100 * kMiB,
       kMiB,
       {{50 * kMiB - 4096, kMiB}}},
      {"an old file without bytes", {{8 * kMiB + 4096, 0}}, 0, 64 * kMiB, {}},
  };
  for (const ReferenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooseReference(c.matches, 8 * kMiB, 12 * kMiB, c.oldSize, c.budget), c.expected);
  }
}

TEST(DeltaPlan, AnchorsFollowTheContentWhereverItMoved) {
  // One MiB of reproducible pseudo-random bytes, each taken from the top byte of the generator's
  // state.
  std::string data(1 << 20, '\0');
  std::uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  std::vector<Anchor> alone, shifted;
  AnchorFinder().Feed(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                      [&](const Anchor& a) { alone.push_back(a); });
  // 777 bytes are put in front, so every anchor should move by exactly 777.
  const std::string moved = std::string(777, 'x') + data;
  AnchorFinder finder;
  // Fed in uneven pieces: the anchors do not depend on how the bytes arrive.
  for (std::size_t at = 0; at < moved.size(); at += 1000) {
    finder.Feed(reinterpret_cast<const std::uint8_t*>(moved.data()) + at,
                std::min<std::size_t>(1000, moved.size() - at),
                [&](const Anchor& a) { shifted.push_back(a); });
  }
  // About one in 4 KiB.
  EXPECT_GT(alone.size(), 150u);
  EXPECT_LT(alone.size(), 400u);
  // The prefix adds no anchors and loses none.
  ASSERT_EQ(alone.size(), shifted.size());
  for (std::size_t i = 0; i < alone.size(); ++i) {
    EXPECT_EQ(shifted[i].fingerprint, alone[i].fingerprint);
    EXPECT_EQ(shifted[i].position, alone[i].position + 777);
  }
  AnchorIndex index;
  for (const Anchor& a : alone) index.Add(a);
  // The index is sealed after all additions and before any Find.
  index.Seal();
  // A fingerprint from the shifted copy finds the position it had in the unshifted data.
  EXPECT_EQ(index.Find(shifted[10].fingerprint, 0), alone[10].position);
  // Flipping one bit of the fingerprint finds nothing.
  EXPECT_EQ(index.Find(shifted[10].fingerprint ^ 1, 0), std::nullopt);
}

}  // namespace
}  // namespace kestrune

// Which deltas a player's file comes by: the cheapest route over the list's deltas and steps,
// never one that costs the whole .lzma or more.

#include "DeltaRoute.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrune {
namespace {

// kShaX matches none of the three versions' digests. It is the local digest in the case where the
// CRC-32 matches but the SHA-256 does not.
const std::string kShaA(64, 'a'), kShaB(64, 'b'), kShaC(64, 'c'), kShaX(64, 'e');

// Versions A, B, C of a file, each known by its CRC-32 text and SHA-256.
const std::string kA = "0000000A", kB = "0000000B", kC = "0000000C";

// Any CRC other than kA or kB gets kShaC.
std::string ShaOf(const std::string& crc) {
  return crc == kA ? kShaA : crc == kB ? kShaB : kShaC;
}

// A delta has no `to`: it ends at the list's own version of the file.
PatchDelta Delta(const std::string& from, std::uint64_t packed) {
  return {from, ShaOf(from), packed};
}

// A step names the version it leads to, so further hops can continue from there.
PatchDelta Step(const std::string& from, const std::string& to, std::uint64_t packed) {
  return {from, ShaOf(from), packed, to};
}

// The route as "A>B>C>": the versions it starts each hop from, each hop's end written as ">".
std::string Written(const std::optional<DeltaRoute>& route) {
  if (!route) return "none";
  std::string text;
  // substr(7) keeps the last character of the eight-character CRC text, so "0000000A" is written
  // "A".
  for (const PatchDelta& hop : route->hops) text += hop.from.substr(7) + ">";
  return text;
}

// The cost of a route is the sum of its hops' packed sizes, and it must stay strictly below the
// .lzma's size. A chain costs 10+10=20 and beats a direct 100, but loses to a direct 15. A chain
// of 500+500 equals 1000 and is refused. In the overflow case, two hops of 2^63+1 would wrap to 2,
// so the direct delta costing 1000 must win.
TEST(DeltaRoute, TheCheapestRouteBelowTheWholeFileIsChosen) {
  struct Case {
    const char* what;
    std::vector<PatchDelta> deltas;
    std::vector<PatchDelta> steps;
    std::optional<std::uint64_t> packed;  // the .lzma's
    std::string localSha;
    std::string route;
  };
  const Case cases[] = {
      {"a direct delta", {Delta(kA, 10)}, {}, 1000, kShaA, "A>"},
      {"no delta from the local version", {Delta(kB, 10)}, {}, 1000, kShaA, "none"},
      {"the CRC-32 matches, the SHA-256 does not", {Delta(kA, 10)}, {}, 1000, kShaX, "none"},
      {"a chain of two steps and a delta",
       {Delta(kC, 10)},
       {Step(kA, kB, 10), Step(kB, kC, 10)},
       1000,
       kShaA,
       "A>B>C>"},
      {"a chain cheaper than the direct delta wins",
       {Delta(kA, 100), Delta(kB, 10)},
       {Step(kA, kB, 10)},
       1000,
       kShaA,
       "A>B>"},
      {"the direct delta cheaper than the chain wins",
       {Delta(kA, 15), Delta(kB, 10)},
       {Step(kA, kB, 10)},
       1000,
       kShaA,
       "A>"},
      {"a chain that costs as much as the whole file is not taken",
       {Delta(kB, 500)},
       {Step(kA, kB, 500)},
       1000,
       kShaA,
       "none"},
      {"a delta larger than the whole file is not taken",
       {Delta(kA, 2000)},
       {},
       1000,
       kShaA,
       "none"},
      {"without the .lzma's size any route serves",
       {Delta(kB, 5000)},
       {Step(kA, kB, 5000)},
       std::nullopt,
       kShaA,
       "A>B>"},
      {"a chain that ends in no delta leads nowhere", {}, {Step(kA, kB, 10)}, 1000, kShaA, "none"},
      {"steps that go round in a circle end",
       {Delta(kC, 10)},
       {Step(kA, kB, 1), Step(kB, kA, 1), Step(kB, kC, 5)},
       1000,
       kShaA,
       "A>B>C>"},
      {"sizes that would overflow when added do not wrap round to small",
       {Delta(kA, 1000), Delta(kB, UINT64_MAX / 2 + 2)},
       {Step(kA, kB, UINT64_MAX / 2 + 2)},
       std::nullopt,
       kShaA,
       "A>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PatchEntry entry;
    entry.filename = "f";
    // A target version that none of the cases' deltas or steps starts from.
    entry.original = "000000FF";
    entry.packed = c.packed;
    entry.deltas = c.deltas;
    entry.steps = c.steps;
    // The local file is always version A; only its SHA-256 changes from case to case.
    EXPECT_EQ(Written(ChooseRoute(entry, kA, c.localSha)), c.route);
  }
}

TEST(DeltaRoute, AChainLongerThanTheMostHopsIsNotTaken) {
  PatchEntry entry;
  entry.original = "000000FF";
  entry.packed = 1000;
  // Versions 1 .. n in a line, the delta from the last.
  const auto version = [](std::size_t v) {
    // Pads the number to eight characters and keeps the last eight, so 12 becomes "00000012".
    std::string text = "0000000" + std::to_string(v);
    return text.substr(text.size() - 8);
  };
  // kMostHops-1 steps of 1 byte each, from version 1 up to kMostHops. With the final delta, the
  // route has exactly kMostHops hops and costs kMostHops bytes.
  for (std::size_t v = 1; v < kMostHops; ++v) {
    entry.steps.push_back({version(v), kShaA, 1, version(v + 1)});
  }
  // Every version uses kShaA, so the local digest matches wherever the route starts.
  entry.deltas.push_back({version(kMostHops), kShaA, 1});
  const std::optional<DeltaRoute> longest = ChooseRoute(entry, version(1), kShaA);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->hops.size(), kMostHops);
  std::uint64_t bytes = 0;
  for (const PatchDelta& hop : longest->hops) bytes += hop.packed;
  EXPECT_EQ(bytes, kMostHops);
  // One more step in front, from version 0, makes kMostHops+1 hops. That route is still cheap but
  // too long, so no route is chosen.
  entry.steps.insert(entry.steps.begin(), {version(0), kShaA, 1, version(1)});
  EXPECT_FALSE(ChooseRoute(entry, version(0), kShaA));
}

}  // namespace
}  // namespace kestrune

#pragma once
// Which deltas make a listed file from the version a player has: a delta straight from it, or a
// chain of steps through the releases between, ending with a delta; or none, when the whole
// .lzma costs no more.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "PatchEntry.h"

namespace kestrune {

struct DeltaRoute {
  // Steps in the order they apply, then the delta that makes the listed file.
  std::vector<PatchDelta> hops;
  bool operator==(const DeltaRoute&) const = default;
};

// The most deltas a route applies one after the other: each costs a pass over the whole file.
inline constexpr std::size_t kMostHops = 8;

// The cheapest route to `entry`'s file from the local file whose CRC-32 text is `crc` and
// whose SHA-256 (lower-case hex) is `sha256`, of at most kMostHops, and cheaper than the entry's
// .lzma when the list gives its size; none otherwise. Only the first hop must start from the
// local file's digests; each later one starts from what the hop before it makes, whose SHA-256
// is checked once it is made.
std::optional<DeltaRoute> ChooseRoute(const PatchEntry& entry, const std::string& crc,
                                      const std::string& sha256);

// Whether any delta or step of `entry` starts from the CRC-32 text `crc`: only then is the
// local file's SHA-256 worth summing.
bool AnyRouteFrom(const PatchEntry& entry, const std::string& crc);

}  // namespace kestrune

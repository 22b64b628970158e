/*
 * Builds the gear hash's fixed table once and finds, among the old file's sorted anchors, the
 * position of a fingerprint nearest to a predicted one.
 */
#include "DeltaAnchors.h"

#include <algorithm>

namespace kestrune {

// Built on the first call only; the function-local static's initialization runs once even across
// threads.
const std::array<std::uint64_t, 256>& GearTable() {
  // Fixed for all time: the publisher and every launcher must find the same anchors.
  static const std::array<std::uint64_t, 256> table = [] {
    std::array<std::uint64_t, 256> values{};
    std::uint64_t state = 0x6B657374726E6531u;
    for (std::uint64_t& value : values) {
      // splitmix64
      state += 0x9E3779B97F4A7C15u;
      std::uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
      value = z ^ (z >> 31);
    }
    return values;
  }();
  return table;
}

void AnchorIndex::Seal() {
  // Ties on fingerprint are ordered by position, which Find's nearest search relies on; duplicates
  // are kept.
  std::sort(anchors_.begin(), anchors_.end(), [](const Anchor& a, const Anchor& b) {
    return a.fingerprint != b.fingerprint ? a.fingerprint < b.fingerprint : a.position < b.position;
  });
}

std::optional<std::uint64_t> AnchorIndex::Find(std::uint64_t fingerprint,
                                               std::uint64_t predicted) const {
  auto first = std::lower_bound(anchors_.begin(), anchors_.end(), fingerprint,
                                [](const Anchor& a, std::uint64_t f) { return a.fingerprint < f; });
  if (first == anchors_.end() || first->fingerprint != fingerprint) return std::nullopt;
  // Equal fingerprints are sorted by position: the nearest is at the prediction's side.
  const auto last =
      std::upper_bound(first, anchors_.end(), fingerprint,
                       [](std::uint64_t f, const Anchor& a) { return f < a.fingerprint; });
  // Example: equal anchors at 100 and 900, predicted 600: at is 900, after is 300, before is 500,
  // so 900 is returned; on a tie the earlier one wins.
  auto at = std::lower_bound(first, last, predicted,
                             [](const Anchor& a, std::uint64_t p) { return a.position < p; });
  // Every equal anchor lies before the prediction, so the last is nearest.
  if (at == last) return std::prev(at)->position;
  if (at == first) return at->position;
  const std::uint64_t after = at->position - predicted;
  const std::uint64_t before = predicted - std::prev(at)->position;
  return after < before ? at->position : std::prev(at)->position;
}

}  // namespace kestrune

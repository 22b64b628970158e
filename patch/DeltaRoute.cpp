#include "DeltaRoute.h"

#include <algorithm>
#include <limits>
#include <map>

namespace kestrune {

namespace {

std::uint64_t Plus(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// How a version was reached in a given number of hops: its cost, and the step that made it.
struct Reach {
  std::uint64_t cost = 0;
  const PatchDelta* step = nullptr;  // none for the local file
};

bool StartsHere(const PatchDelta& d, const std::string& node, std::size_t hop,
                const std::string& sha256) {
  // Only the local file's SHA-256 is known before anything is applied.
  return d.from == node && (hop != 0 || d.sha256 == sha256);
}

}  // namespace

bool AnyRouteFrom(const PatchEntry& entry, const std::string& crc) {
  const auto from = [&crc](const PatchDelta& d) { return d.from == crc; };
  return std::any_of(entry.deltas.begin(), entry.deltas.end(), from) ||
         std::any_of(entry.steps.begin(), entry.steps.end(), from);
}

std::optional<DeltaRoute> ChooseRoute(const PatchEntry& entry, const std::string& crc,
                                      const std::string& sha256) {
  // The cheapest way to each version in exactly `hop` steps: few hops, so a table per hop
  // rather than a search that would have to weigh hops against bytes.
  std::vector<std::map<std::string, Reach>> reached(kMostHops);
  reached[0][crc] = Reach{};
  std::uint64_t best = entry.packed.value_or(std::numeric_limits<std::uint64_t>::max());
  const PatchDelta* last = nullptr;
  std::size_t lastHop = 0;
  for (std::size_t hop = 0; hop < kMostHops; ++hop) {
    for (const auto& [node, reach] : reached[hop]) {
      for (const PatchDelta& delta : entry.deltas) {
        if (!StartsHere(delta, node, hop, sha256)) continue;
        const std::uint64_t cost = Plus(reach.cost, delta.packed);
        if (cost < best) {
          best = cost;
          last = &delta;
          lastHop = hop;
        }
      }
      if (hop + 1 == kMostHops) continue;  // no room left for the delta that ends a route
      for (const PatchDelta& step : entry.steps) {
        if (!StartsHere(step, node, hop, sha256)) continue;
        const std::uint64_t cost = Plus(reach.cost, step.packed);
        auto [at, added] = reached[hop + 1].try_emplace(step.to, Reach{cost, &step});
        if (!added && cost < at->second.cost) at->second = Reach{cost, &step};
      }
    }
  }
  if (last == nullptr) return std::nullopt;
  DeltaRoute route;
  route.hops.resize(lastHop + 1);
  route.hops[lastHop] = *last;
  std::string node = last->from;
  for (std::size_t hop = lastHop; hop > 0; --hop) {
    const PatchDelta& step = *reached[hop].at(node).step;
    route.hops[hop - 1] = step;
    node = step.from;
  }
  return route;
}

}  // namespace kestrune

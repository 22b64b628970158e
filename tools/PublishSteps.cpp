#include "PublishSteps.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <system_error>

#include "PublishFiles.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

bool HasSize(const fs::path& path, std::uint64_t size) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && fs::file_size(path, ec) == size && !ec;
}

// The steps among `candidates` that lead to `e` within `releases` hops: each version's hops
// found backwards from e's, over its deltas first and then the steps, nearest first.
std::vector<Delta> Reachable(const Entry& e, std::vector<Delta> candidates, int releases) {
  std::map<std::string, int> hops{{e.crc, 0}};
  std::vector<std::string> order{e.crc};
  for (const Delta& d : e.deltas) {
    if (hops.emplace(d.from, 1).second) order.push_back(d.from);
  }
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string version = order[i];
    for (const Delta& s : candidates) {
      if (s.to == version && hops.emplace(s.from, hops[version] + 1).second) {
        order.push_back(s.from);
      }
    }
  }
  std::erase_if(candidates, [&](const Delta& s) {
    const auto to = hops.find(s.to);
    return to == hops.end() || to->second + 1 > releases;
  });
  return candidates;
}

// What `known` lists for `e` when its content is as listed; else none.
const ListedFile* UnchangedListing(const Entry& e, const Listing& known) {
  const auto k = known.find(e.name);
  if (k == known.end()) return nullptr;
  const ListedFile& l = k->second;
  const bool same =
      l.crc == e.crc && l.size == e.size && (l.sha256.empty() || l.sha256 == e.sha256);
  return same ? &l : nullptr;
}

// The listed deltas of an unchanged `e` whose .zst is still as listed, but for those from a
// CRC-32 `e` has a delta from already.
std::vector<Delta> CarriedDeltas(const Entry& e, const Listing& known) {
  std::vector<Delta> carried;
  const ListedFile* listed = UnchangedListing(e, known);
  if (!listed) return carried;
  for (const PatchDelta& l : listed->deltas) {
    const bool made = std::any_of(e.deltas.begin(), e.deltas.end(),
                                  [&](const Delta& d) { return d.from == l.from; });
    const fs::path target = DeltaTarget(e, l.from);
    if (!made && HasSize(target, l.packed)) carried.push_back({l.from, l.sha256, l.packed, target});
  }
  return carried;
}

std::vector<Delta> PlanSteps(const Entry& e, const Listing& known, int releases) {
  const auto k = known.find(e.name);
  if (k == known.end()) return {};
  const ListedFile& listed = k->second;
  // Same CRC-32, other content: the listed chains lead to a file this is not.
  if (listed.crc == e.crc && !UnchangedListing(e, known)) return {};
  std::vector<Delta> candidates;
  auto add = [&](const PatchDelta& link, const std::string& to, const fs::path& copyOf) {
    const bool met = std::any_of(candidates.begin(), candidates.end(),
                                 [&](const Delta& s) { return s.from == link.from && s.to == to; });
    // No player at the new version needs a way to it.
    if (met || link.from == e.crc || link.from == to) return;
    const fs::path target = StepTarget(e, link.from, to);
    if (!HasSize(copyOf.empty() ? target : copyOf, link.packed)) return;
    candidates.push_back({link.from, link.sha256, link.packed, target, false, to, copyOf});
  };
  for (const PatchDelta& s : listed.steps) add(s, s.to, {});
  if (listed.crc != e.crc) {
    for (const PatchDelta& d : listed.deltas) add(d, listed.crc, DeltaTarget(e, d.from));
  }
  return Reachable(e, std::move(candidates), releases);
}

}  // namespace

fs::path StepTarget(const Entry& e, const std::string& from, const std::string& to) {
  const std::string suffix = "." + from + "." + to + ".zst";
  return WithSuffix(fs::path(e.target).replace_extension(), suffix.c_str());
}

void PlanChain(Entry& e, const Listing& known, int releases) {
  if (releases <= 0) return;
  for (Delta& d : CarriedDeltas(e, known)) e.deltas.push_back(std::move(d));
  e.steps = PlanSteps(e, known, releases);
}

}  // namespace kestrune

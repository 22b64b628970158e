/*
 * Plans a segmented delta: SegmentPlanner rolls anchors over the new file, looks each up in the
 * old file's index near where the last match predicts, and at each segment boundary hands its
 * matches to ChooseReference. ChooseReference groups matches by old position into places, ranks
 * them by match count, and takes them within the byte budget and part limit before sorting and
 * merging them. Feed must see the whole new file in order before Finish.
 */
#include "DeltaPlan.h"

#include <algorithm>

namespace kestrune {

namespace {

// Matches this far apart in the old file belong to different places.
constexpr std::uint64_t kGroupGap = std::uint64_t{1} << 20;
// How far a place reaches past its first and last matched anchor, when there are several:
// the content between anchors without a match of its own.
constexpr std::uint64_t kReach = std::uint64_t{256} << 10;

struct Place {
  std::uint64_t from = 0;  // in the old file
  std::uint64_t to = 0;
  std::size_t matches = 0;
};

// Sorts matches by old position and starts a new group wherever two neighbours lie more than
// kGroupGap apart.
std::vector<Place> PlacesOf(std::vector<AnchorMatch>& matches, std::uint64_t start,
                            std::uint64_t end, std::uint64_t oldSize) {
  std::sort(matches.begin(), matches.end(), [](const AnchorMatch& a, const AnchorMatch& b) {
    return a.oldPosition < b.oldPosition;
  });
  std::vector<Place> places;
  std::size_t first = 0;
  for (std::size_t i = 1; i <= matches.size(); ++i) {
    if (i < matches.size() && matches[i].oldPosition - matches[i - 1].oldPosition <= kGroupGap) {
      continue;
    }
    // Starts inverted so the group's matches set both bounds.
    std::uint64_t newFrom = end, newTo = start;
    for (std::size_t k = first; k < i; ++k) {
      newFrom = std::min(newFrom, matches[k].newPosition);
      newTo = std::max(newTo, matches[k].newPosition);
    }
    // One place: the whole segment, displaced. Several: each reaches a little around itself.
    std::uint64_t before = newFrom - start, after = end - newTo;
    // True only when there is more than one group. Example with one group in the segment [0, 32
    // MiB): matches at new 1 to 30 MiB and old 5 to 34 MiB give before 1 MiB and after 2 MiB, so
    // the place spans old 4 to 36 MiB, cut at oldSize.
    if (first != 0 || i != matches.size()) {
      before = std::min(before, kReach);
      after = std::min(after, kReach);
    }
    const std::uint64_t from = matches[first].oldPosition;
    const std::uint64_t to = matches[i - 1].oldPosition;
    // from - min(from, before) stops at 0 instead of wrapping.
    places.push_back({from - std::min(from, before), std::min(oldSize, to + after), i - first});
    first = i;
  }
  return places;
}

}  // namespace

std::vector<DeltaRange> ChooseReference(std::vector<AnchorMatch> matches, std::uint64_t start,
                                        std::uint64_t end, std::uint64_t oldSize,
                                        std::uint64_t budget) {
  // No old bytes or no budget: the segment gets no parts at all.
  if (oldSize == 0 || budget == 0) return {};
  if (matches.empty()) {
    // Example: oldSize 10 MiB, segment [12 MiB, 16 MiB), ample budget: length 4 MiB, offset
    // min(12, 6) = 6 MiB, the old file's last 4 MiB.
    const std::uint64_t length = std::min({oldSize, budget, end - start});
    return {{std::min(start, oldSize - length), length}};
  }
  std::vector<Place> places = PlacesOf(matches, start, end, oldSize);
  // Stable, so places with equal counts keep their order in the old file.
  std::stable_sort(places.begin(), places.end(),
                   [](const Place& a, const Place& b) { return a.matches > b.matches; });
  std::vector<DeltaRange> chosen;
  std::uint64_t total = 0;
  for (const Place& place : places) {
    if (total == budget || chosen.size() == kMaxReferenceParts) break;
    // A place beyond the remaining budget is cut at its end, keeping its start.
    const std::uint64_t length = std::min(place.to - place.from, budget - total);
    if (length == 0) continue;
    chosen.push_back({place.from, length});
    total += length;
  }
  std::sort(chosen.begin(), chosen.end(),
            [](const DeltaRange& a, const DeltaRange& b) { return a.offset < b.offset; });
  std::vector<DeltaRange> merged;
  for (const DeltaRange& part : chosen) {
    // Overlapping or touching parts merge; a union is never longer than the sum, so the budget
    // still holds.
    if (!merged.empty() && part.offset <= merged.back().offset + merged.back().length) {
      DeltaRange& last = merged.back();
      last.length = std::max(last.offset + last.length, part.offset + part.length) - last.offset;
    } else {
      merged.push_back(part);
    }
  }
  return merged;
}

SegmentPlanner::SegmentPlanner(const AnchorIndex& old, std::uint64_t oldSize, std::uint64_t newSize,
                               std::uint64_t segmentBytes, std::uint64_t referenceBytes)
    : old_(old),
      oldSize_(oldSize),
      newSize_(newSize),
      segmentBytes_(segmentBytes),
      referenceBytes_(referenceBytes) {}

void SegmentPlanner::Feed(const std::uint8_t* data, std::size_t length) {
  finder_.Feed(data, length, [this](const Anchor& anchor) { Match(anchor); });
}

// Anchors arrive in increasing position, so the loop closes every segment that ended before this
// anchor, those without anchors included.
void SegmentPlanner::Match(const Anchor& anchor) {
  // The anchor's content ends at its position: it belongs to the segment of the byte before.
  while (anchor.position - 1 >= start_ + segmentBytes_) CloseSegment();
  const std::int64_t guess = static_cast<std::int64_t>(anchor.position) + displacement_;
  // The prediction follows the last match's displacement, clamped at 0 when it would fall before
  // the old file's start.
  const auto predicted = static_cast<std::uint64_t>(std::max<std::int64_t>(guess, 0));
  if (const auto at = old_.Find(anchor.fingerprint, predicted)) {
    matches_.push_back({anchor.position, *at});
    // Each match moves the prediction, across segment boundaries too.
    displacement_ = static_cast<std::int64_t>(*at) - static_cast<std::int64_t>(anchor.position);
  }
}

void SegmentPlanner::CloseSegment() {
  const std::uint64_t end = std::min(newSize_, start_ + segmentBytes_);
  DeltaSegment segment;
  segment.newLength = end - start_;
  segment.reference = ChooseReference(std::move(matches_), start_, end, oldSize_, referenceBytes_);
  segments_.push_back(std::move(segment));
  // A moved-from vector is valid but unspecified; clear makes it empty for the next segment.
  matches_.clear();
  start_ = end;
}

// Closes the segments after the last anchor up to newSize; with newSize 0 there are none.
std::vector<DeltaSegment> SegmentPlanner::Finish() {
  while (start_ < newSize_) CloseSegment();
  return std::move(segments_);
}

}  // namespace kestrune

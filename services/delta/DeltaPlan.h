#pragma once
// Where each piece of the new file finds its reference in the old one. The new file is cut
// into segments of a fixed size; the anchors of each segment that the old file has too say
// which parts of the old file the segment's content comes from, wherever it moved.

#include <cstdint>
#include <vector>

#include "DeltaAnchors.h"
#include "DeltaFormat.h"

namespace kestrune {

struct AnchorMatch {
  std::uint64_t newPosition = 0;
  std::uint64_t oldPosition = 0;
};

// The parts of an old file of `oldSize` bytes to refer to for the segment [start, end) of the
// new file, at most `budget` bytes and kMaxReferenceParts parts together, sorted and apart:
// the places its anchors matched, grouped where they lie close, the most matched first; with
// no match, the old file at the segment's own offset.
std::vector<DeltaRange> ChooseReference(std::vector<AnchorMatch> matches, std::uint64_t start,
                                        std::uint64_t end, std::uint64_t oldSize,
                                        std::uint64_t budget);

class SegmentPlanner {
 public:
  SegmentPlanner(const AnchorIndex& old, std::uint64_t oldSize, std::uint64_t newSize,
                 std::uint64_t segmentBytes, std::uint64_t referenceBytes);

  // The new file's next bytes, in order.
  void Feed(const std::uint8_t* data, std::size_t length);
  // Every segment, once the whole new file was fed.
  std::vector<DeltaSegment> Finish();

 private:
  void Match(const Anchor& anchor);
  void CloseSegment();

  const AnchorIndex& old_;
  const std::uint64_t oldSize_;
  const std::uint64_t newSize_;
  const std::uint64_t segmentBytes_;
  const std::uint64_t referenceBytes_;
  AnchorFinder finder_;
  std::uint64_t start_ = 0;
  // Where the last matched content sat in the old file relative to the new one.
  std::int64_t displacement_ = 0;
  std::vector<AnchorMatch> matches_;
  std::vector<DeltaSegment> segments_;
};

}  // namespace kestrune

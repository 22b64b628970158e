/*
 * Builds one segment's prefix: a single part straight from its map, several parts copied in order
 * into the caller's buffer.
 */
#include "DeltaReference.h"

namespace kestrune {

DeltaReference::DeltaReference(platform::File& old, const DeltaSegment& segment,
                               std::vector<std::uint8_t>& gathered) {
  if (segment.reference.size() == 1) {
    const DeltaRange& part = segment.reference.front();
    // The view is kept as a member so the mapped bytes stay valid as long as this reference.
    view_ = platform::FileView::Of(old, part.offset, static_cast<std::size_t>(part.length));
    data_ = view_.data();
    size_ = view_.size();
    return;
  }
  // Clears the previous segment's bytes; each part's map lives only for its copy.
  gathered.clear();
  for (const DeltaRange& part : segment.reference) {
    const platform::FileView view =
        platform::FileView::Of(old, part.offset, static_cast<std::size_t>(part.length));
    gathered.insert(gathered.end(), view.data(), view.data() + view.size());
  }
  data_ = gathered.data();
  size_ = gathered.size();
}

}  // namespace kestrune

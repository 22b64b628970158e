#pragma once
// The prefix a piece of a delta is coded against: its one part of the old file read through a
// map of that part alone, or its several parts gathered into one buffer the caller keeps
// (at most kMaxReferenceBytes), so that no piece maps or holds more than its own reference.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "DeltaFormat.h"
#include "Platform.h"

namespace kestrune {

class DeltaReference {
 public:
  // Throws platform::SystemError when a part cannot be mapped.
  DeltaReference(platform::File& old, const DeltaSegment& segment,
                 std::vector<std::uint8_t>& gathered);
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  platform::FileView view_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kestrune

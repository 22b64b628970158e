#pragma once
// Content-defined anchors: points of a file chosen by the 64 bytes before them alone, so that
// the same content gets the same anchors in the old and the new file wherever it moved. A
// gear hash rolls over the bytes; an anchor falls where its top bits are zero, about one in
// 4 KiB, and never closer than kMinAnchorGap to the one before.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrune {

struct Anchor {
  std::uint64_t fingerprint = 0;  // the gear hash there: a digest of the 64 bytes before
  std::uint64_t position = 0;     // offset in the file just past those bytes
};

inline constexpr std::uint64_t kAnchorMask = 0xFFF0000000000000u;  // one in 4 096
inline constexpr std::uint64_t kMinAnchorGap = 256;                // runs of one byte

const std::array<std::uint64_t, 256>& GearTable();

class AnchorFinder {
 public:
  // Rolls over the next `length` bytes of the file, calling found(Anchor) for each anchor.
  template <class Found>
  void Feed(const std::uint8_t* data, std::size_t length, Found&& found) {
    const std::array<std::uint64_t, 256>& gear = GearTable();
    std::uint64_t hash = hash_;
    for (std::size_t i = 0; i < length; ++i) {
      hash = (hash << 1) + gear[data[i]];
      if ((hash & kAnchorMask) == 0 && position_ + i + 1 >= last_ + kMinAnchorGap) {
        last_ = position_ + i + 1;
        found(Anchor{hash, last_});
      }
    }
    hash_ = hash;
    position_ += length;
  }

 private:
  std::uint64_t hash_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t last_ = 0;  // the first 64 bytes are history, never an anchor's end
};

// The anchors of the old file by fingerprint: 16 bytes each, about 4 MiB per GiB.
class AnchorIndex {
 public:
  void Add(const Anchor& anchor) { anchors_.push_back(anchor); }
  // Sorts what was added; Find works only after it.
  void Seal();
  // The old position of an anchor with `fingerprint`, the one nearest to `predicted` among
  // equal ones (repeated content), or nullopt.
  std::optional<std::uint64_t> Find(std::uint64_t fingerprint, std::uint64_t predicted) const;
  std::size_t size() const { return anchors_.size(); }

 private:
  std::vector<Anchor> anchors_;
};

}  // namespace kestrune

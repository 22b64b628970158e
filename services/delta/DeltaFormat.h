#pragma once
// The layout of a segmented delta: a run of segments, each a skippable frame that names the
// parts of the old file it refers to, then one Zstandard frame of the next piece of the new
// file compressed with those parts as its prefix. zstd skips the skippable frames, so each
// data frame is an ordinary frame that `zstd -d --patch-from` decodes against its parts.
// A delta that starts with a data frame instead is one frame over the whole old file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrune {

inline constexpr std::uint32_t kSegmentMagic = 0x184D2A5B;  // one of zstd's skippable magics
inline constexpr std::uint32_t kZstdFrameMagic = 0xFD2FB528;
inline constexpr std::size_t kSkippableHeaderBytes = 8;  // magic and payload size

// Bounds that keep applying a delta small whatever the file sizes: the decoder holds at most
// one segment's output as its window and one reference gathered from several parts.
inline constexpr std::uint64_t kMaxSegmentBytes = std::uint64_t{32} << 20;
inline constexpr std::uint64_t kMaxReferenceBytes = std::uint64_t{64} << 20;
inline constexpr std::size_t kMaxReferenceParts = 256;
// The largest window a segment's frame may ask for: a whole reference and a whole segment.
inline constexpr int kSegmentWindowLog = 27;

struct DeltaRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const DeltaRange&) const = default;
};

struct DeltaSegment {
  std::vector<DeltaRange> reference;  // parts of the old file, in the prefix's order
  std::uint64_t newLength = 0;        // bytes of the new file the frame gives
  std::uint64_t ReferenceBytes() const;
  bool operator==(const DeltaSegment&) const = default;
};

// The skippable frame that announces `segment`, header included.
std::string EncodeSegment(const DeltaSegment& segment);

// The most payload a segment's skippable frame may carry.
std::size_t MaxSegmentPayload();

// The segment a skippable frame's payload announces, checked against an old file of
// `oldSize` bytes: parts inside it, at most kMaxReferenceParts of them and kMaxReferenceBytes
// together, a new length of 1..kMaxSegmentBytes. Throws DeltaError (Corrupt) otherwise.
DeltaSegment ParseSegment(const std::uint8_t* payload, std::size_t size, std::uint64_t oldSize,
                          const std::string& outputPath);

// Little-endian numbers as the format writes them.
std::uint32_t ReadLe32(const std::uint8_t* bytes);

}  // namespace kestrune

/*
 * Encodes and parses the skippable frame that announces a segment, checking each field of a parsed
 * one against the format's bounds and the old file's size.
 */
#include "DeltaFormat.h"

#include "ZstdDelta.h"

namespace kestrune {

namespace {

constexpr std::uint32_t kSegmentTag = 0x3147534B;  // "KSG1"
constexpr std::size_t kFixedPayload = 4 + 8 + 4;   // tag, new length, part count
constexpr std::size_t kPartBytes = 16;

// Appends the lowest `bytes` bytes of value, least significant first.
void PutLe(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t ReadLe64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  // Reads from the most significant byte down, the inverse of PutLe for 8 bytes.
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

[[noreturn]] void Corrupt(const std::string& outputPath, const std::string& what) {
  throw DeltaError(DeltaError::Kind::Corrupt,
                   "the delta for \"" + outputPath + "\" is damaged: " + what);
}

}  // namespace

std::uint64_t DeltaSegment::ReferenceBytes() const {
  std::uint64_t total = 0;
  for (const DeltaRange& part : reference) total += part.length;
  return total;
}

std::uint32_t ReadLe32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::size_t MaxSegmentPayload() {
  // 16 fixed bytes plus 16 per part: 4112 bytes at 256 parts.
  return kFixedPayload + kMaxReferenceParts * kPartBytes;
}

std::string EncodeSegment(const DeltaSegment& segment) {
  std::string out;
  PutLe(out, kSegmentMagic, 4);
  // The size counts only the payload, not the 8 header bytes: 48 for two parts.
  PutLe(out, kFixedPayload + segment.reference.size() * kPartBytes, 4);
  PutLe(out, kSegmentTag, 4);
  PutLe(out, segment.newLength, 8);
  PutLe(out, segment.reference.size(), 4);
  for (const DeltaRange& part : segment.reference) {
    PutLe(out, part.offset, 8);
    PutLe(out, part.length, 8);
  }
  return out;
}

DeltaSegment ParseSegment(const std::uint8_t* payload, std::size_t size, std::uint64_t oldSize,
                          const std::string& outputPath) {
  // The size is checked before any field is read, so all 16 fixed bytes are present.
  if (size < kFixedPayload || ReadLe32(payload) != kSegmentTag) Corrupt(outputPath, "no segment");
  DeltaSegment segment;
  segment.newLength = ReadLe64(payload + 4);
  const std::uint32_t parts = ReadLe32(payload + 12);
  // parts is bounded first so parts × 16 stays small; the size must then match exactly, leaving no
  // trailing payload bytes.
  if (parts > kMaxReferenceParts || size != kFixedPayload + parts * kPartBytes) {
    Corrupt(outputPath, "a segment names a wrong number of parts");
  }
  if (segment.newLength == 0 || segment.newLength > kMaxSegmentBytes) {
    Corrupt(outputPath, "a segment of " + std::to_string(segment.newLength) + " bytes");
  }
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < parts; ++i) {
    const std::uint8_t* at = payload + kFixedPayload + i * kPartBytes;
    const DeltaRange part{ReadLe64(at), ReadLe64(at + 8)};
    // offset is compared first so oldSize - offset cannot wrap; a part may end exactly at the old
    // file's end.
    if (part.length == 0 || part.offset > oldSize || part.length > oldSize - part.offset) {
      Corrupt(outputPath, "a segment refers past the old file's end");
    }
    total += part.length;
    // Checked as the parts accumulate, so the sum stops at the first part that pushes it past the
    // limit.
    if (total > kMaxReferenceBytes) Corrupt(outputPath, "a segment refers to too much");
    segment.reference.push_back(part);
  }
  return segment;
}

}  // namespace kestrune

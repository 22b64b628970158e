/*
 * Keeps a patch list's entries in a compact form and rebuilds them on demand. Add splits each
 * entry into a fixed-size Record. It appends the name, any `original` text that is not a plain
 * CRC, and any `sha256` text that is not a digest to one string arena. It appends the entry's
 * deltas, then its steps, to a shared deque. Entry, Name and Original use the record's flags to
 * tell which parts sit in the arena and at what offsets. Offsets and counts are held in 32 bits,
 * and Narrow throws std::length_error past that.
 */
#include "PatchList.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "CRC32.h"
#include "Sha256Digest.h"

namespace kestrune {

namespace {

// Guards the 32-bit offsets and lengths of Record: a value of 2^32 or more throws instead of
// wrapping.
std::uint32_t Narrow(std::size_t value) {
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("the patch list is too large to be held");
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

PatchList PatchList::Read(std::string_view text) {
  PatchList list;
  // Entries are appended in the order read, so line n is the nth entry handed over.
  ForEachPatchEntry(text, [&list](PatchEntry&& entry) { list.Add(entry); });
  return list;
}

void PatchList::Add(const PatchEntry& entry) {
  Record record;
  // The name starts at the arena's length before it is appended; Name slices nameLength bytes from
  // there.
  record.name = Narrow(text_.size());
  record.nameLength = Narrow(entry.filename.size());
  text_ += entry.filename;
  const std::optional<std::uint32_t> crc = ParseCrc32(entry.original);
  // The number is kept only when formatting it back gives exactly the listed text, so Entry
  // returns the text unchanged; any other text is kept verbatim.
  if (crc && CRC32Text(*crc) == entry.original) {
    record.crc = *crc;
    record.flags |= kCrcOriginal;
  } else {
    // Here `crc` holds the length of `original`, which follows the name directly in the arena.
    record.crc = Narrow(entry.original.size());
    text_ += entry.original;
  }
  if (entry.size) {
    record.size = *entry.size;
    record.flags |= kHasSize;
  }
  if (entry.packed) {
    record.packed = *entry.packed;
    record.flags |= kHasPacked;
  }
  const std::optional<Sha256Digest> sha256 = Sha256Digest::FromHex(entry.sha256);
  if (sha256) {
    record.sha256 = sha256->bytes;
    record.flags |= kHasSha256;
  } else if (!entry.sha256.empty()) {
    // Only a malformed entry has one: rare enough to be kept as text.
    const std::uint32_t length = Narrow(entry.sha256.size());
    // The unused digest bytes hold the text's length; Entry finds the text after the name and any
    // `original` text.
    std::memcpy(record.sha256.data(), &length, sizeof length);
    text_ += entry.sha256;
    record.flags |= kSha256Text;
  }
  // Checks that the arena's length, after every append for this entry, still fits the offsets a
  // later Add stores.
  Narrow(text_.size());
  if (entry.malformed) record.flags |= kMalformed;
  // One entry's deltas and steps are contiguous: deltaCount deltas from firstDelta, then stepCount
  // steps.
  record.firstDelta = Narrow(deltas_.size());
  record.deltaCount = Narrow(entry.deltas.size());
  // More than 65535 steps keeps only the first 65535, and Entry returns only those.
  record.stepCount = static_cast<std::uint16_t>(
      std::min<std::size_t>(entry.steps.size(), std::numeric_limits<std::uint16_t>::max()));
  // The parsed `to` is stored for every delta, but Entry reads it back only for steps.
  const auto keep = [this](const PatchDelta& delta) {
    // ReadPatchEntries takes only deltas whose `from`, `to` and digest these hold.
    deltas_.push_back({Sha256Digest::FromHex(delta.sha256).value_or(Sha256Digest{}).bytes,
                       delta.packed, ParseCrc32(delta.from).value_or(0),
                       ParseCrc32(delta.to).value_or(0)});
  };
  for (const PatchDelta& delta : entry.deltas) keep(delta);
  for (std::size_t i = 0; i < record.stepCount; ++i) keep(entry.steps[i]);
  records_.push_back(record);
}

std::string_view PatchList::Name(std::size_t line) const {
  const Record& record = records_[line];
  return std::string_view(text_).substr(record.name, record.nameLength);
}

std::string PatchList::Original(std::size_t line) const {
  const Record& record = records_[line];
  if ((record.flags & kCrcOriginal) != 0) return CRC32Text(record.crc);
  // Without kCrcOriginal, `original` lies right after the name and is `crc` bytes long.
  return text_.substr(record.name + record.nameLength, record.crc);
}

std::optional<std::uint64_t> PatchList::Packed(std::size_t line) const {
  const Record& record = records_[line];
  if ((record.flags & kHasPacked) == 0) return std::nullopt;
  return record.packed;
}

PatchEntry PatchList::Entry(std::size_t line) const {
  const Record& record = records_[line];
  PatchEntry entry;
  entry.filename = Name(line);
  entry.original = Original(line);
  if ((record.flags & kHasSize) != 0) entry.size = record.size;
  entry.packed = Packed(line);
  if ((record.flags & kHasSha256) != 0) {
    entry.sha256 = Sha256Digest{record.sha256}.Hex();
  } else if ((record.flags & kSha256Text) != 0) {
    std::uint32_t length = 0;
    std::memcpy(&length, record.sha256.data(), sizeof length);
    // The text follows the name and any kept `original`: a 10-byte name at 100 with a 5-byte
    // `original` puts it at 115.
    const std::size_t at = record.name + record.nameLength +
                           ((record.flags & kCrcOriginal) != 0 ? 0 : std::size_t{record.crc});
    entry.sha256 = text_.substr(at, length);
  }
  entry.malformed = (record.flags & kMalformed) != 0;
  entry.deltas.reserve(record.deltaCount);
  for (std::uint32_t i = 0; i < record.deltaCount; ++i) {
    const Delta& delta = deltas_[record.firstDelta + i];
    // A delta is rebuilt without `to`; only steps carry one.
    entry.deltas.push_back({CRC32Text(delta.from), Sha256Digest{delta.sha256}.Hex(), delta.packed});
  }
  entry.steps.reserve(record.stepCount);
  for (std::uint32_t i = 0; i < record.stepCount; ++i) {
    // Steps sit right after this entry's deltas.
    const Delta& step = deltas_[record.firstDelta + record.deltaCount + i];
    entry.steps.push_back(
        {CRC32Text(step.from), Sha256Digest{step.sha256}.Hex(), step.packed, CRC32Text(step.to)});
  }
  return entry;
}

}  // namespace kestrune

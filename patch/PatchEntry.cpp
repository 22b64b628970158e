/*
 * Turns each `archive` element streamed from a patch list into a PatchEntry, checking its
 * attributes as it goes. An unreadable size, packed or sha256 attribute of the element itself
 * marks the entry malformed, while an unreadable delta or step child is silently dropped. Hex
 * digests are lower-cased once checked, so that later comparisons are of exact text. Also builds
 * delta file names and parses CRC-32 text.
 */
#include "PatchEntry.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "xml/XmlStream.h"

namespace kestrune {

namespace {

bool IsHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Decimal digits only (no sign, no blanks), small enough for a file offset.
std::optional<std::uint64_t> ParseCount(std::string_view text) {
  // Any 19 digits fit in 64 bits; the int64 check below still rejects "9223372036854775808".
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A text with trailing characters such as "12a" stops before its end and is rejected.
  if (error != std::errc() || end != text.data() + text.size() ||
      value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return value;
}

// Sets `field` from a count attribute; an unreadable one marks the entry.
void ReadCount(const XmlStreamedNode& archive, std::string_view name,
               std::optional<std::uint64_t>& field, PatchEntry& entry) {
  const std::string text = archive.Attribute(name);
  // A missing or empty attribute leaves the field unset and the entry not malformed.
  if (text.empty()) return;
  field = ParseCount(text);
  if (!field) entry.malformed = true;
}

bool IsUpperHex(std::string_view text) {
  // Only upper case passes here: "deadbeef" is no CRC text for a delta, though ParseCrc32 reads
  // it.
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isdigit(c) || (c >= 'A' && c <= 'F'); });
}

bool IsCrcText(std::string_view text) {
  return text.size() == 8 && IsUpperHex(text);
}

// The child kinds follow the order of the child names that ForEachPatchEntry gives ReadXmlNodes.
constexpr std::size_t kDeltaChild = 0, kStepChild = 1;

// The well-formed children of `archive` of the kind asked for (deltas or steps), at most one
// per `from` (and `to`).
std::vector<PatchDelta> ReadDeltas(const XmlStreamedNode& archive, std::size_t kind) {
  std::vector<PatchDelta> deltas;
  for (std::size_t child = 0; child < archive.ChildCount(); ++child) {
    if (archive.ChildKind(child) != kind) continue;
    PatchDelta delta;
    delta.from = archive.ChildAttribute(child, "from");
    if (kind == kStepChild) {
      delta.to = archive.ChildAttribute(child, "to");
      // A step needs a valid `to` that differs from its `from`; a delta keeps `to` empty.
      if (!IsCrcText(delta.to) || delta.to == delta.from) continue;
    }
    delta.sha256 = archive.ChildAttribute(child, "sha256");
    const std::optional<std::uint64_t> packed = ParseCount(archive.ChildAttribute(child, "packed"));
    // A packed size of zero also drops the child.
    if (!IsCrcText(delta.from) || delta.sha256.size() != 64 || !IsHex(delta.sha256) || !packed ||
        *packed == 0) {
      continue;
    }
    // Children compare by `from` and `to`; a delta's `to` is empty, so there is one delta per
    // `from`, and the first one read wins.
    const bool repeated = std::any_of(deltas.begin(), deltas.end(), [&](const PatchDelta& d) {
      return d.from == delta.from && d.to == delta.to;
    });
    if (repeated) continue;
    // Lower-cased only after the hex check, so the check sees the text as written.
    std::transform(delta.sha256.begin(), delta.sha256.end(), delta.sha256.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    delta.packed = *packed;
    deltas.push_back(std::move(delta));
  }
  return deltas;
}

PatchEntry EntryOf(const XmlStreamedNode& archive) {
  PatchEntry entry;
  entry.filename = archive.Attribute("filename");
  entry.original = archive.Attribute("original");
  ReadCount(archive, "size", entry.size, entry);
  ReadCount(archive, "packed", entry.packed, entry);
  entry.sha256 = archive.Attribute("sha256");
  if (!entry.sha256.empty()) {
    // A malformed digest is still lower-cased and kept, and the entry's deltas are still read.
    if (entry.sha256.size() != 64 || !IsHex(entry.sha256)) entry.malformed = true;
    std::transform(entry.sha256.begin(), entry.sha256.end(), entry.sha256.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  entry.deltas = ReadDeltas(archive, kDeltaChild);
  entry.steps = ReadDeltas(archive, kStepChild);
  return entry;
}

}  // namespace

std::string DeltaName(const std::string& filename, const std::string& from) {
  return filename + "." + from + ".zst";
}

std::string DeltaName(const std::string& filename, const PatchDelta& delta) {
  // For "a.pak" a delta from "0A1B2C3D" gives "a.pak.0A1B2C3D.zst"; a step to "11223344" gives
  // "a.pak.0A1B2C3D.11223344.zst".
  return delta.to.empty() ? DeltaName(filename, delta.from)
                          : filename + "." + delta.from + "." + delta.to + ".zst";
}

void ForEachPatchEntry(std::string_view text, const std::function<void(PatchEntry&&)>& take) {
  ReadXmlNodes(text, XmlLineEnds::Normalized, "archive", {"delta", "step"},
               [&take](XmlStreamedNode&& archive) { take(EntryOf(archive)); });
}

std::vector<PatchEntry> ReadPatchEntries(std::string_view text) {
  std::vector<PatchEntry> entries;
  // When the reading throws, the entries gathered so far go with this local vector, so the caller
  // gets none of them.
  ForEachPatchEntry(text, [&entries](PatchEntry&& entry) { entries.push_back(std::move(entry)); });
  return entries;
}

std::optional<std::uint32_t> ParseCrc32(std::string_view original) {
  // Either case passes here, and eight hex digits always fit 32 bits, so the result of from_chars
  // needs no check.
  if (original.size() != 8 || !IsHex(original)) return std::nullopt;
  std::uint32_t value = 0;
  std::from_chars(original.data(), original.data() + 8, value, 16);
  return value;
}

}  // namespace kestrune

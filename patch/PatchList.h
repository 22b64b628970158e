#pragma once
// The entries of one patch list held compactly, so that a list of any length costs little more
// per entry than its name and digest: fixed-size records, the names in one arena, the deltas
// apart. Read once, then only read: threads may read it side by side.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PatchEntry.h"

namespace kestrune {

class PatchList {
 public:
  // The entries of a list's text, as ForEachPatchEntry reads them, which throws as it does.
  static PatchList Read(std::string_view text);

  // Appends `entry`, its digests in lower case and its deltas as ReadPatchEntries gives them
  // (`from` 8 upper-case hex digits); Entry then gives it back as it was.
  void Add(const PatchEntry& entry);

  // Empties the list, its memory given back.
  void clear() { *this = PatchList(); }

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  // The entry of `line`, rebuilt: a copy.
  PatchEntry Entry(std::size_t line) const;
  // Its filename as the list writes it; valid while the list lives.
  std::string_view Name(std::size_t line) const;
  // Its `original` text as the list writes it.
  std::string Original(std::size_t line) const;
  // Whether it names deltas or steps.
  bool HasDeltas(std::size_t line) const {
    return records_[line].deltaCount != 0 || records_[line].stepCount != 0;
  }
  std::optional<std::uint64_t> Packed(std::size_t line) const;

 private:
  enum Flag : std::uint8_t {
    kHasSize = 1,
    kHasPacked = 2,
    kHasSha256 = 4,
    kMalformed = 8,
    kCrcOriginal = 16,  // `original` is 8 upper-case hex digits: `crc` is its value
    kSha256Text = 32,   // a `sha256` that is no digest, kept as text (its length in `sha256`)
  };
  struct Record {
    std::uint64_t size = 0;
    std::uint64_t packed = 0;
    std::array<std::uint8_t, 32> sha256{};
    // In text_: the name, then `original` unless kCrcOriginal, then `sha256` with kSha256Text.
    std::uint32_t name = 0;
    std::uint32_t nameLength = 0;
    std::uint32_t crc = 0;  // with kCrcOriginal; else the length of `original`
    std::uint32_t firstDelta = 0;
    std::uint32_t deltaCount = 0;  // its deltas, then its steps
    std::uint8_t flags = 0;
    std::uint16_t stepCount = 0;  // in what the record's padding leaves: more are not kept
  };
  struct Delta {
    std::array<std::uint8_t, 32> sha256{};
    std::uint64_t packed = 0;
    std::uint32_t from = 0;
    std::uint32_t to = 0;  // a step's
  };

  // Blocks of records rather than one array: growing never copies the whole.
  std::deque<Record> records_;
  std::deque<Delta> deltas_;
  std::string text_;
};

// The files a scan queued from a PatchList, by queued id. The list must outlive it.
class QueuedFiles {
 public:
  explicit QueuedFiles(const PatchList& list) : list_(&list) {}

  void push_back(std::size_t line) { lines_.push_back(static_cast<std::uint32_t>(line)); }
  void clear() { lines_.clear(); }
  std::size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }

  std::size_t Line(std::size_t id) const { return lines_[id]; }
  std::string_view Name(std::size_t id) const { return list_->Name(lines_[id]); }
  std::optional<std::uint64_t> Packed(std::size_t id) const { return list_->Packed(lines_[id]); }
  // The entry of the file `id`, rebuilt: a copy, which `.filename` and the like read from.
  PatchEntry operator[](std::size_t id) const { return list_->Entry(lines_[id]); }

 private:
  const PatchList* list_;
  std::vector<std::uint32_t> lines_;
};

}  // namespace kestrune

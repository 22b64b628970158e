#pragma once
// Keeps a write of unannounced length from filling the file system it writes to.

#include <cstdint>
#include <string>
#include <utility>

namespace kestrune {

// What a write of unannounced length leaves free on a file system of `capacity` bytes.
std::uint64_t FreeSpaceReserve(std::uint64_t capacity);

// Watches the file system that holds `path` (an existing file) while a write of unannounced
// length goes on. A file system that cannot tell its free space is left to the writes.
class FreeSpaceWatch {
 public:
  explicit FreeSpaceWatch(std::string path) : path_(std::move(path)) {}

  // Before `count` more bytes are written after `written`: false when they would take the file
  // system below the reserve. Looks at the file system again only once the writes pass what
  // the last look allowed, at most limits::kFreeSpaceCheckEvery bytes later.
  bool Allows(std::uint64_t written, std::uint64_t count);

  // The free space and the reserve at the look that refused, for the message.
  std::uint64_t lastFree() const { return lastFree_; }
  std::uint64_t reserve() const { return reserve_; }

 private:
  std::string path_;
  std::uint64_t allowedUpTo_ = 0;
  std::uint64_t lastFree_ = 0;
  std::uint64_t reserve_ = 0;
};

}  // namespace kestrune

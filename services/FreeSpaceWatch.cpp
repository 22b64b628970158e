/*
 * Decides whether more bytes fit above a file system's free-space reserve; each look at the disk
 * grants an allowance, and the disk is asked again only once the writes pass it.
 */
#include "FreeSpaceWatch.h"

#include <algorithm>

#include "Limits.h"
#include "Platform.h"

namespace kestrune {

std::uint64_t FreeSpaceReserve(std::uint64_t capacity) {
  // For example, a 10 GiB capacity keeps 10 GiB / 100, about 102 MiB, which is under the 256 MiB
  // cap.
  return std::min(limits::kFreeSpaceReserve, capacity / limits::kFreeSpaceReserveShare);
}

bool FreeSpaceWatch::Allows(std::uint64_t written, std::uint64_t count) {
  if (written + count <= allowedUpTo_) return true;
  platform::DiskSpace space;
  try {
    space = platform::SpaceOf(path_);
  } catch (const platform::SystemError&) {
    return true;  // a full disk still fails the write
  }
  lastFree_ = space.available;
  reserve_ = FreeSpaceReserve(space.capacity);
  // The first test keeps the unsigned subtraction from wrapping.
  if (space.available < reserve_ || space.available - reserve_ < count) return false;
  allowedUpTo_ =
      written + std::min(space.available - reserve_, std::max(count, limits::kFreeSpaceCheckEvery));
  return true;
}

}  // namespace kestrune

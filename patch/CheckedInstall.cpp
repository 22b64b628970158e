#include "CheckedInstall.h"

#include <exception>

#include "Downloads.h"
#include "GameFolder.h"
#include "Platform.h"

namespace kestrune {

void InstallChecked(const std::string& folder, const PatchEntry& entry, const std::string& source,
                    std::optional<std::uint64_t> packedSize, const std::stop_token& stop,
                    UnpackFunction unpack) {
  try {
    const std::uint64_t size =
        packedSize && !stop.stop_requested()
            ? platform::File::OpenRead(source, platform::File::Share::ReadWrite).Size()
            : 0;
    CheckBeforeUnpacking(folder, entry, size, packedSize, stop);
    platform::RemoveFile(PathIn(folder, entry.filename) + "~kestrune.tmp");
    UnpackedCheck check(entry);
    try {
      unpack(source, PathIn(folder, entry.filename), check.Checks(stop));
    } catch (...) {
      ThrowUnpackFailure(std::current_exception());
    }
  } catch (...) {
    // A body that does not unpack to what the list vouches for is no start to resume from
    // either: the next attempt fetches it whole.
    RemoveDownloadTemporaries(source);
    throw;
  }
  RemoveDownloadTemporaries(source);
}

}  // namespace kestrune

#include "CheckedInstall.h"

#include <stdexcept>

#include "CRC32.h"
#include "Downloads.h"
#include "GameFolder.h"
#include "Platform.h"
#include "hash/Sha256.h"

namespace kestrune {

namespace {

// Whether the unpacked data is what the entry vouches for: its CRC-32 always, its size and
// SHA-256 when the list gives them. Fed block by block while the data is decoded.
class UnpackedCheck {
 public:
  explicit UnpackedCheck(const PatchEntry& entry) : entry_(entry) {
    if (!entry_.sha256.empty()) sha256_.emplace();
  }

  void Update(const void* data, std::size_t size) {
    crcRegister_ = CRC32Update(crcRegister_, data, size);
    if (sha256_) sha256_->Update(data, size);
  }

  bool Matches(std::uint64_t size) {
    if (entry_.size && size != *entry_.size) return false;
    if (ParseCrc32(entry_.original) != ~crcRegister_) return false;
    return !sha256_ || sha256_->HexDigest() == entry_.sha256;
  }

 private:
  const PatchEntry& entry_;
  std::uint32_t crcRegister_ = 0xFFFFFFFFu;
  std::optional<Sha256> sha256_;
};

}  // namespace

void InstallChecked(const std::string& folder, const PatchEntry& entry, const std::string& source,
                    std::optional<std::uint64_t> packedSize, const std::stop_token& stop,
                    UnpackFunction unpack) {
  const std::string target = PathIn(folder, entry.filename);
  try {
    if (stop.stop_requested()) throw std::runtime_error("the run was cancelled");
    if (packedSize &&
        platform::File::OpenRead(source, platform::File::Share::ReadWrite).Size() != *packedSize) {
      throw std::runtime_error("the download is not as long as the list says");
    }
    // A link put there during the transfer is not unpacked through either.
    if (!WritesStayInside(folder, entry.filename)) {
      throw std::runtime_error("a link below the game folder");
    }
    platform::RemoveFile(target + "~kestrune.tmp");
    UnpackedCheck check(entry);
    UnpackChecks checks;
    checks.maxSize = entry.size;
    checks.observe = [&check, &stop](const void* data, std::size_t size) {
      // Thrown before the target is replaced: an abandoned unpacking leaves it as it was.
      if (stop.stop_requested()) throw std::runtime_error("the run was cancelled");
      check.Update(data, size);
    };
    checks.accept = [&check](std::uint64_t size) { return check.Matches(size); };
    unpack(source, target, checks);
  } catch (...) {
    // A body that does not unpack to what the list vouches for is no start to resume from
    // either: the next attempt fetches it whole.
    RemoveDownloadTemporaries(source);
    throw;
  }
  RemoveDownloadTemporaries(source);
}

}  // namespace kestrune

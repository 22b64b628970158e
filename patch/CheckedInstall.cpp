#include "CheckedInstall.h"

#include <cstdio>
#include <stdexcept>
#include <string>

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

  // Empty when it matches; else what differs, for the record.
  std::string Mismatch(std::uint64_t size) {
    if (entry_.size && size != *entry_.size) {
      return "it unpacked to " + std::to_string(size) + " bytes, the list says " +
             std::to_string(*entry_.size);
    }
    if (ParseCrc32(entry_.original) != ~crcRegister_) {
      char crc[9];
      std::snprintf(crc, sizeof crc, "%08X", ~crcRegister_);
      return std::string("its unpacked CRC-32 is ") + crc + ", the list says " + entry_.original;
    }
    if (sha256_ && sha256_->HexDigest() != entry_.sha256) {
      return "its unpacked SHA-256 is not the one the list gives";
    }
    return {};
  }

 private:
  const PatchEntry& entry_;
  std::uint32_t crcRegister_ = 0xFFFFFFFFu;
  std::optional<Sha256> sha256_;
};

bool StreamAtFault(LzmaError::Kind kind) {
  switch (kind) {
    case LzmaError::Kind::TooShort:
    case LzmaError::Kind::StreamProperties:
    case LzmaError::Kind::StreamSize:
    case LzmaError::Kind::DataStream:
    case LzmaError::Kind::Oversized:
    case LzmaError::Kind::Mismatch:
      return true;
    case LzmaError::Kind::OpenInput:
    case LzmaError::Kind::CreateOutput:
    case LzmaError::Kind::Read:
    case LzmaError::Kind::Write:
    case LzmaError::Kind::OutOfMemory:
    case LzmaError::Kind::NoSpace:
      return false;
  }
  return false;
}

}  // namespace

void InstallChecked(const std::string& folder, const PatchEntry& entry, const std::string& source,
                    std::optional<std::uint64_t> packedSize, const std::stop_token& stop,
                    UnpackFunction unpack) {
  const std::string target = PathIn(folder, entry.filename);
  try {
    if (stop.stop_requested()) throw std::runtime_error("the run was cancelled");
    if (packedSize &&
        platform::File::OpenRead(source, platform::File::Share::ReadWrite).Size() != *packedSize) {
      throw ContentRefused("the download is not as long as the list says");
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
    checks.accept = [&check](std::uint64_t size) {
      // Thrown in place of the unpacker's own refusal: the same end, with what differed.
      if (const std::string mismatch = check.Mismatch(size); !mismatch.empty()) {
        throw ContentRefused(mismatch);
      }
      return true;
    };
    try {
      unpack(source, target, checks);
    } catch (const LzmaError& e) {
      // What the stream holds is to blame; a full disk, a held file or memory is this machine's.
      if (!StreamAtFault(e.kind())) throw;
      throw ContentRefused(e.what());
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

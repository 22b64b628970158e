#include "UnpackedCheck.h"

#include <cstdio>

#include "CRC32.h"
#include "GameFolder.h"
#include "Platform.h"
#include "hash/Sha256Behind.h"

namespace kestrune {

namespace {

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

struct UnpackedCheck::State {
  explicit State(const PatchEntry& entry) : entry(entry) {
    if (!entry.sha256.empty()) sha256.emplace(entry.size.value_or(0));
  }

  void Update(const void* data, std::size_t size) {
    crcRegister = CRC32Update(crcRegister, data, size);
    if (sha256) sha256->Update(data, size);
  }

  // Empty when it matches; else what differs, for the record.
  std::string Mismatch(std::uint64_t size) {
    if (entry.size && size != *entry.size) {
      return "it unpacked to " + std::to_string(size) + " bytes, the list says " +
             std::to_string(*entry.size);
    }
    if (ParseCrc32(entry.original) != ~crcRegister) {
      char crc[9];
      std::snprintf(crc, sizeof crc, "%08X", ~crcRegister);
      return std::string("its unpacked CRC-32 is ") + crc + ", the list says " + entry.original;
    }
    if (sha256 && sha256->HexDigest() != entry.sha256) {
      return "its unpacked SHA-256 is not the one the list gives";
    }
    return {};
  }

  const PatchEntry& entry;
  std::uint32_t crcRegister = 0xFFFFFFFFu;
  std::optional<Sha256OfSize> sha256;
};

UnpackedCheck::UnpackedCheck(const PatchEntry& entry) : state_(std::make_unique<State>(entry)) {}

UnpackedCheck::~UnpackedCheck() = default;

UnpackChecks UnpackedCheck::Checks(const std::stop_token& stop) {
  UnpackChecks checks;
  checks.maxSize = state_->entry.size;
  checks.observe = [state = state_.get(), stop](const void* data, std::size_t size) {
    // Thrown before the target is replaced: an abandoned unpacking leaves it as it was.
    if (stop.stop_requested()) throw std::runtime_error("the run was cancelled");
    state->Update(data, size);
  };
  checks.accept = [state = state_.get()](std::uint64_t size) {
    // Thrown in place of the unpacker's own refusal: the same end, with what differed.
    if (const std::string mismatch = state->Mismatch(size); !mismatch.empty()) {
      throw ContentRefused(mismatch);
    }
    return true;
  };
  return checks;
}

void CheckBeforeUnpacking(const std::string& folder, const PatchEntry& entry,
                          std::uint64_t downloadSize, std::optional<std::uint64_t> packedSize,
                          const std::stop_token& stop) {
  if (stop.stop_requested()) throw std::runtime_error("the run was cancelled");
  if (packedSize && downloadSize != *packedSize) {
    throw ContentRefused("the download is not as long as the list says");
  }
  // A link put there during the transfer is not unpacked through either.
  if (!WritesStayInside(folder, entry.filename)) {
    throw std::runtime_error("a link below the game folder");
  }
  // Unpacked elsewhere (staged), it could still never take the folder's place.
  if (platform::GetPathKind(PathIn(folder, entry.filename)) == platform::PathKind::Directory) {
    throw std::runtime_error("a folder stands where the file belongs");
  }
}

void ThrowUnpackFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const LzmaError& e) {
    // What the stream holds is to blame; a full disk, a held file or memory is this machine's.
    if (!StreamAtFault(e.kind())) throw;
    throw ContentRefused(e.what());
  }
}

}  // namespace kestrune

#pragma once
// What installing a downloaded file checks, whether it is unpacked once downloaded or while it
// arrives: that the download is as long as the list says and leads through no link, that the
// unpacked data is what the list vouches for, and which failures the download is to blame for.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "PatchEntry.h"
#include "lzma/LZMADecompressor.h"

namespace kestrune {

// What the downloaded file unpacks to, or the file itself, is not what the patch list vouches
// for: the place that served it is to blame, not this machine.
class ContentRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether the unpacked data is what the entry vouches for: its CRC-32 always, its size and
// SHA-256 when the list gives them.
class UnpackedCheck {
 public:
  explicit UnpackedCheck(const PatchEntry& entry);
  ~UnpackedCheck();
  UnpackedCheck(const UnpackedCheck&) = delete;
  UnpackedCheck& operator=(const UnpackedCheck&) = delete;

  // Checks for an unpacking that feed this one block by block: they throw once `stop` is
  // requested (before the target is replaced), and ContentRefused, saying what differs, when
  // the whole data is not what the entry vouches for.
  UnpackChecks Checks(const std::stop_token& stop);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Throws as an installation does before it unpacks: once `stop` is requested, ContentRefused for
// a download of `downloadSize` bytes where the list says `packedSize`, for a link on the way
// to the target or its temporaries below `folder`, and for a folder where the target belongs.
void CheckBeforeUnpacking(const std::string& folder, const PatchEntry& entry,
                          std::uint64_t downloadSize, std::optional<std::uint64_t> packedSize,
                          const std::stop_token& stop);

// Throws `failure`, an unpacking's, as ContentRefused when the stream it read is to blame; as it
// is otherwise (a full disk, a held file, memory: this machine's).
[[noreturn]] void ThrowUnpackFailure(const std::exception_ptr& failure);

}  // namespace kestrune

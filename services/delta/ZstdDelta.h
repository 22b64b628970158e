#pragma once
// Binary deltas between two versions of a file of any size: the new file compressed by libzstd
// piece by piece, each piece with the parts of the old file it came from as its reference (a
// prefix); frames with their content size and a checksum (the layout: DeltaFormat.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "lzma/LZMADecompressor.h"

namespace platform {
class File;
class FileView;
}  // namespace platform

namespace kestrune {

// Every failure of MakeDelta and ApplyDelta; what() names the file.
class DeltaError : public std::runtime_error {
 public:
  enum class Kind {
    TooLarge,     // a frame's window beyond what this build takes
    Corrupt,      // not one frame of ours, a wrong reference, a failed frame checksum
    OutOfMemory,  // libzstd could not allocate its window
    Io,           // reading, writing, mapping or replacing a file failed
    Oversized,    // more data than the caller allows
    NoSpace,      // the output does not fit beside the target
    Mismatch,     // the decoded data is not what the caller vouches for
  };
  DeltaError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The frame's window in log2 for a reference of `oldSize` and a file of `newSize` bytes.
int DeltaWindowLog(std::uint64_t oldSize, std::uint64_t newSize);

struct DeltaOptions {
  int level = 9;  // libzstd compression level
  // A delta passing this many bytes is abandoned (0: no bound).
  std::uint64_t giveUpAbove = 0;
  // The new file's pieces and the most of the old file each refers to. A file within both
  // is one frame over the whole old file, which every launcher applies.
  std::uint64_t segmentBytes = std::uint64_t{32} << 20;
  std::uint64_t referenceBytes = std::uint64_t{64} << 20;
  unsigned threads = 2;  // pieces encoded at once; each costs about 200 MiB at most
};

// Writes to `out` the delta that turns the file `reference` into the file `source`, both
// read through maps of a few pieces at a time. Returns its size, or nullopt when it grew past
// options.giveUpAbove (`out` then holds a part). Throws DeltaError.
std::optional<std::uint64_t> MakeDelta(platform::File& reference, platform::File& source,
                                       platform::File& out, const DeltaOptions& options = {});

// Applies the delta file at `deltaPath` to the file at `outputPath`, its reference, read
// through a memory map. As DecompressFile: the data goes to outputPath + "~kestrune.tmp",
// `checks` see it and accept it, and only then it replaces outputPath; on any failure
// outputPath is as it was and no temporary remains. The delta file is deleted in every case.
// A piece is decoded against a map of just the parts it refers to, so memory stays below
// 128 MiB whatever the sizes (a one-frame delta of an older publisher keeps its frame's
// window). A frame asking for a window beyond what this build takes, or more memory than the
// system gives, fails (TooLarge, OutOfMemory). Throws DeltaError.
void ApplyDelta(const std::string& deltaPath, const std::string& outputPath,
                const UnpackChecks& checks = {});
// As ApplyDelta, with the reference at `referencePath`: the output replaces outputPath, or is
// made there, beside it on the same file system.
void ApplyDeltaFrom(const std::string& deltaPath, const std::string& referencePath,
                    const std::string& outputPath, const UnpackChecks& checks = {});

}  // namespace kestrune

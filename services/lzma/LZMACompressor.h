#pragma once
// Packing of files into .lzma (LZMA-alone), the format DecompressFile unpacks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace kestrune {

// A failure of CompressFile other than the files' own: those throw platform::SystemError as
// the platform layer raised it, so that the caller can name the file in its own words.
class LzmaEncodeError : public std::runtime_error {
 public:
  enum class Kind {
    Preset,    // "unsupported preset <n>"
    Setup,     // "Cannot set up the encoder": liblzma refused its options or had no memory
    Encoding,  // "Error while encoding": liblzma failed on the data
    Mismatch,  // "The input does not match what was expected": not the size announced, or
               // PackChecks::accept refused it
  };

  LzmaEncodeError(Kind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// How CompressFile packs, and how the caller vets what it reads. Every member but the preset
// may stay empty.
struct PackChecks {
  int preset = 6;  // liblzma's preset, 0..9
  // Sees every block read from the input, in order, before it is encoded.
  std::function<void(const void* data, std::size_t size)> observe;
  // Asked once the whole input, of the size announced, is encoded, before the output is
  // closed; false fails with Mismatch.
  std::function<bool()> accept;
};

// Packs the file at inputPath into a new file at outputPath (both full native paths; an
// existing output is replaced) as LZMA-alone with `size` as the header's uncompressed size
// and no end marker, the form in which DecompressFile reads no further than the size. The
// dictionary is the preset's, or less when the size needs less: a larger one only costs the
// unpacking side memory. Returns the bytes written.
//
// The input is opened for reading while others may read and write it; an input of another
// length than `size` fails (Mismatch). On any failure nothing this call wrote remains. Throws
// LzmaEncodeError, and platform::SystemError when the input cannot be opened or read, or the
// output created or written.
std::uint64_t CompressFile(const std::string& inputPath, const std::string& outputPath,
                           std::uint64_t size, const PackChecks& checks = {});

}  // namespace kestrune

/*
 * Decodes a published .lzma back to the file it was packed from, feeding every decoded block to
 * the digests as it is written. The output is accepted only when its size, CRC-32 and SHA-256
 * agree with the list's entry, and the SHA-256 computed there is what is returned. PublishedInput
 * only adapts a platform::File to the reader interface the decoder uses.
 */
#include "PublishPrevious.h"

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "Platform.h"
#include "PublishDigests.h"
#include "PublishFiles.h"
#include "lzma/LZMADecompressor.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

class PublishedInput : public LzmaInput {
 public:
  explicit PublishedInput(platform::File& file) : file_(file) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t count) override {
    return file_.Read(buffer, count);
  }

 private:
  platform::File& file_;
};

}  // namespace

std::string DecodePublished(const fs::path& lzma, const fs::path& into, const ListedFile& listed) {
  platform::File in;
  try {
    in = platform::File::OpenRead(U8(lzma), platform::File::Share::ReadWrite);
  } catch (const platform::SystemError& error) {
    // An open failure becomes LzmaError(OpenInput) carrying the system's message.
    throw LzmaError(LzmaError::Kind::OpenInput,
                    "Cannot open file \"" + U8(lzma) + "\". " + error.what());
  }
  Digests digests;
  std::string sha256;
  UnpackChecks checks;
  checks.maxSize = listed.size;
  checks.observe = [&](const void* data, std::size_t size) { digests.Update(data, size); };
  checks.accept = [&](std::uint64_t size) {
    std::string crc;
    // sha256 is captured by reference, so the value returned is the one computed here; it is set
    // only once accept runs.
    std::tie(crc, sha256) = digests.Finish();
    return size == listed.size && crc == listed.crc &&
           (listed.sha256.empty() || sha256 == listed.sha256);
  };
  PendingOutput output(U8(into));
  PublishedInput input(in);
  output.Decode(input, U8(lzma), checks);
  // Reached only when Decode returned without throwing.
  output.Install();
  return sha256;
}

}  // namespace kestrune

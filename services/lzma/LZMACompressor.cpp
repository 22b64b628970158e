#include "lzma/LZMACompressor.h"

#include <lzma.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "Platform.h"
#include "lzma/LzmaStream.h"

namespace kestrune {

namespace {

using Kind = LzmaEncodeError::Kind;

constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr std::size_t kHeaderSize = 13;

// The preset's options with the dictionary cut down to what `size` bytes can use; no extended
// flags, so that the encoder writes no end marker (the header announces the size instead).
lzma_options_lzma OptionsFor(int preset, std::uint64_t size) {
  lzma_options_lzma options{};
  if (preset < 0 || lzma_lzma_preset(&options, static_cast<std::uint32_t>(preset))) {
    throw LzmaEncodeError(Kind::Preset, "unsupported preset " + std::to_string(preset));
  }
  std::uint32_t dictionary = LZMA_DICT_SIZE_MIN;
  while (dictionary < size && dictionary < options.dict_size) dictionary <<= 1;
  options.dict_size = std::min(dictionary, options.dict_size);
  options.ext_flags = 0;
  options.ext_size_low = static_cast<std::uint32_t>(size);
  options.ext_size_high = static_cast<std::uint32_t>(size >> 32);
  return options;
}

void WriteHeader(platform::File& out, const lzma_options_lzma& options, std::uint64_t size) {
  std::uint8_t header[kHeaderSize];
  header[0] = static_cast<std::uint8_t>((options.pb * 5 + options.lp) * 9 + options.lc);
  for (int i = 0; i < 4; ++i)
    header[1 + i] = static_cast<std::uint8_t>(options.dict_size >> (8 * i));
  for (int i = 0; i < 8; ++i) header[5 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  out.Write(header, sizeof header);
}

// Encodes all of `in` into `out` after the header; returns the bytes written.
std::uint64_t Encode(lzma_stream& strm, platform::File& in, platform::File& out, std::uint64_t size,
                     const PackChecks& checks) {
  std::vector<std::uint8_t> inBuffer(kChunk), outBuffer(kChunk);
  std::uint64_t read = 0;
  std::uint64_t written = 0;
  bool inputEnded = false;
  for (;;) {
    if (strm.avail_in == 0 && !inputEnded) {
      const std::size_t n = in.Read(inBuffer.data(), inBuffer.size());
      inputEnded = n == 0;
      if (checks.observe && n > 0) checks.observe(inBuffer.data(), n);
      read += n;
      strm.next_in = inBuffer.data();
      strm.avail_in = n;
    }
    strm.next_out = outBuffer.data();
    strm.avail_out = outBuffer.size();
    const lzma_ret ret = lzma_code(&strm, inputEnded ? LZMA_FINISH : LZMA_RUN);
    const std::size_t produced = outBuffer.size() - strm.avail_out;
    out.Write(outBuffer.data(), produced);
    written += produced;
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) throw LzmaEncodeError(Kind::Encoding, "Error while encoding");
  }
  // liblzma takes an input of another length than the header announces without complaint.
  if (read != size || (checks.accept && !checks.accept())) {
    throw LzmaEncodeError(Kind::Mismatch, "The input does not match what was expected");
  }
  return written;
}

}  // namespace

std::uint64_t CompressFile(const std::string& inputPath, const std::string& outputPath,
                           std::uint64_t size, const PackChecks& checks) {
  lzma_options_lzma options = OptionsFor(checks.preset, size);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  LzmaStream encoder;
  if (lzma_raw_encoder(&encoder.strm, filters) != LZMA_OK) {
    throw LzmaEncodeError(Kind::Setup, "Cannot set up the encoder");
  }
  platform::File in = platform::File::OpenRead(inputPath, platform::File::Share::ReadWrite);
  std::optional<platform::File> out;
  try {
    out.emplace(platform::File::Create(outputPath));
    WriteHeader(*out, options, size);
    const std::uint64_t written = kHeaderSize + Encode(encoder.strm, in, *out, size, checks);
    out->Close();
    return written;
  } catch (...) {
    // Closed before it is removed: Windows removes no open file. An output that could not be
    // created is not this call's to remove.
    if (out) {
      out.reset();
      platform::RemoveFile(outputPath);
    }
    throw;
  }
}

}  // namespace kestrune

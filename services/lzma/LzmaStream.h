#pragma once
// The owner of a liblzma stream, encoder or decoder alike: whatever the coder allocated goes with
// it, on every way out.

#include <lzma.h>

namespace kestrune {

struct LzmaStream {
  lzma_stream strm = LZMA_STREAM_INIT;
  LzmaStream() = default;
  LzmaStream(const LzmaStream&) = delete;
  LzmaStream& operator=(const LzmaStream&) = delete;
  ~LzmaStream() { lzma_end(&strm); }
};

}  // namespace kestrune

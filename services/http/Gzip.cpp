#include "http/Gzip.h"

#include <libdeflate.h>

#include <memory>

#include "http/AsciiText.h"
#include "http/CurlTransfer.h"
#include "http/HttpError.h"

namespace kestrune::http {
namespace {

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};

HttpError NotGzip(const std::string& why) {
  return HttpError(HttpError::Kind::Protocol, "The gzip body " + why + ".", -1);
}

}  // namespace

bool IsGzipCoding(std::string_view contentEncoding) {
  return EqualsNoCase(contentEncoding, "gzip") || EqualsNoCase(contentEncoding, "x-gzip");
}

bool IsIdentityCoding(std::string_view contentEncoding) {
  return contentEncoding.empty() || EqualsNoCase(contentEncoding, "identity");
}

std::string Gunzip(std::string_view compressed, std::int64_t maxSize) {
  // The smallest member: a 10-byte header and an 8-byte trailer around an empty block.
  if (compressed.size() < 20) throw NotGzip("is cut off");
  // The trailer names the length modulo 2^32; a list is far below that.
  const auto* tail =
      reinterpret_cast<const unsigned char*>(compressed.data() + compressed.size() - 4);
  const std::uint64_t length =
      tail[0] | (tail[1] << 8) | (tail[2] << 16) | (static_cast<std::uint64_t>(tail[3]) << 24);
  if (maxSize > 0 && length > static_cast<std::uint64_t>(maxSize)) throw BodyTooLarge();
  std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor(
      libdeflate_alloc_decompressor());
  if (!decompressor) throw std::bad_alloc();
  std::string out(length, '\0');
  std::size_t inUsed = 0;
  std::size_t outUsed = 0;
  const libdeflate_result result =
      libdeflate_gzip_decompress_ex(decompressor.get(), compressed.data(), compressed.size(),
                                    out.data(), out.size(), &inUsed, &outUsed);
  if (result != LIBDEFLATE_SUCCESS) throw NotGzip("does not decode");
  // A second member would be a longer body than the trailer of the last one says.
  if (inUsed != compressed.size() || outUsed != length)
    throw NotGzip("does not end where it should");
  return out;
}

}  // namespace kestrune::http

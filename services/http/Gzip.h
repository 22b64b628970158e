#pragma once
// The one content coding we offer a server: gzip, for the patch lists, which are held whole in
// memory anyway.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::http {

// The bytes of the gzip member `compressed` (RFC 1952). Throws HttpError: Kind::MaxBodySize
// when it would be longer than `maxSize` (0: no bound), Kind::Protocol (status -1) when it is no
// gzip data, is cut off or does not decode to the length it names.
std::string Gunzip(std::string_view compressed, std::int64_t maxSize);

// Whether a Content-Encoding value names gzip alone ("gzip" or "x-gzip", any case); "identity"
// and empty mean the body is as it is.
bool IsGzipCoding(std::string_view contentEncoding);
bool IsIdentityCoding(std::string_view contentEncoding);

}  // namespace kestrune::http

#pragma once
// How a launcher built with root keys comes to trust a keys document: the newest one the
// server has, vouched for by the roots it trusts (those of the document it accepted last, or
// the build's), walking every document in between when the roots changed meanwhile.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sign/KeysDocument.h"

namespace kestrune {

// The root keys and threshold a launcher was built with, and the serial of the keys document
// they are the roots of: none older is taken, even by a launcher that kept none.
struct BuiltInRoots {
  std::vector<std::string> roots;
  std::size_t threshold = 1;
  std::uint64_t serial = 0;
};

// A keys document as served or kept: its bytes and its signatures (".minisig" texts one after
// the other).
struct SignedKeys {
  std::string document;
  std::string signatures;
};

struct AcceptedKeys {
  SignedKeys file;
  KeysDocument keys;
};

// Fetches keys document `serial`, or the newest for 0. Throws whatever the transfer throws.
using FetchKeys = std::function<SignedKeys(std::uint64_t serial)>;

// The newest keys document, accepted when:
// - the roots trusted now (the kept document's, else the build's) and its own roots each sign
//   it to their threshold; when not, documents trusted.serial + 1 .. newest - 1 are walked, each
//   accepted the same way and then trusted in turn (a launcher that kept none skips those its
//   build's roots did not sign: it was built with the roots of a later one);
// - its serial is not below the trusted one (the kept document's, else the build's);
// - it has not expired at `now` (seconds since 1970 UTC); those walked past may have.
// The kept document was accepted before and is not checked again; one that does not read, or
// is older than the build's, is taken as none. Throws KeysRefused, and whatever `fetch` throws.
AcceptedKeys UpdateKeys(const BuiltInRoots& builtIn, const std::optional<std::string>& kept,
                        const FetchKeys& fetch, std::int64_t now);

}  // namespace kestrune

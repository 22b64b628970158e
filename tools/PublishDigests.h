#pragma once
// The digests a list gives of a file, taken as its bytes go by.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "CRC32.h"
#include "hash/Sha256.h"

namespace kestrune {

// The CRC-32 text and SHA-256 of bytes fed piece by piece.
class Digests {
 public:
  void Update(const void* data, std::size_t size) {
    crc_ = CRC32Update(crc_, data, size);
    sha256_.Update(data, size);
  }
  // {CRC-32 text, SHA-256}; call once.
  std::pair<std::string, std::string> Finish() { return {CRC32Text(~crc_), sha256_.HexDigest()}; }

 private:
  std::uint32_t crc_ = 0xFFFFFFFFu;
  Sha256 sha256_;
};

}  // namespace kestrune

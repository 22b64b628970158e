/*
 * Wraps the platform SHA-256 engine and turns its finished digest into lower-case hexadecimal
 * text.
 */
#include "hash/Sha256.h"

#include <cstdint>

namespace kestrune {

void Sha256::Update(const void* data, std::size_t length) {
  engine_.Update(data, length);
}

std::string Sha256::HexDigest() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (const std::uint8_t byte : engine_.Finish()) {
    // The high nibble comes first: byte 0x3A gives "3a".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 hash;
  hash.Update(bytes.data(), bytes.size());
  return hash.HexDigest();
}

}  // namespace kestrune

#pragma once
// A SHA-256 digest kept as its 32 bytes: half the room of the 64 hex digits lists write.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

struct Sha256Digest {
  std::array<std::uint8_t, 32> bytes{};

  // The digest 64 hexadecimal digits (either case) stand for; none for any other text.
  static std::optional<Sha256Digest> FromHex(std::string_view hex);
  // As lists write it: 64 lower-case hexadecimal digits.
  std::string Hex() const;

  bool operator==(const Sha256Digest&) const = default;
};

}  // namespace kestrune

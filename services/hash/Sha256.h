#pragma once
// SHA-256 by the system's engine (platform::Sha256Engine), fed piece by piece as data goes by.

#include <cstddef>
#include <string>
#include <string_view>

#include "Sha256Engine.h"

namespace kestrune {

class Sha256 {
 public:
  // Throws platform::SystemError when the system has no SHA-256 to give.
  Sha256() = default;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, std::size_t length);
  // The digest of everything fed so far as 64 lower-case hexadecimal digits. Call once.
  std::string HexDigest();

 private:
  platform::Sha256Engine engine_;
};

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

}  // namespace kestrune

#pragma once
// SHA-256 by the system's own engine, which uses the processor's SHA instructions where it has
// them: OpenSSL's libcrypto on POSIX, CNG (bcrypt) on Windows. Kept apart from Platform.h so
// that its users need no file or process declarations.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

// One digest computed over data fed piece by piece. Not shared between threads at once; any
// number may exist at a time.
class Sha256Engine {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  // Throws SystemError when the system has no SHA-256 to give.
  Sha256Engine();
  ~Sha256Engine();
  Sha256Engine(const Sha256Engine&) = delete;
  Sha256Engine& operator=(const Sha256Engine&) = delete;

  // Adds `length` bytes at `data` (null only when `length` is 0). Throws SystemError.
  void Update(const void* data, std::size_t length);
  // The digest of everything fed so far. Call once, and Update no more after it. Throws
  // SystemError.
  Digest Finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace platform

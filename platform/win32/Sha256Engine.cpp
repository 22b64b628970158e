#include "Sha256Engine.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// bcrypt.h needs the types of windows.h before it.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "Handles.h"
#include "Platform.h"

namespace platform {

namespace {

struct AlgorithmTraits {
  using Type = BCRYPT_ALG_HANDLE;
  static bool Empty(BCRYPT_ALG_HANDLE handle) noexcept { return handle == nullptr; }
  static void Close(BCRYPT_ALG_HANDLE handle) noexcept { BCryptCloseAlgorithmProvider(handle, 0); }
};
using AlgorithmHandle = Owned<AlgorithmTraits>;

struct HashTraits {
  using Type = BCRYPT_HASH_HANDLE;
  static bool Empty(BCRYPT_HASH_HANDLE handle) noexcept { return handle == nullptr; }
  static void Close(BCRYPT_HASH_HANDLE handle) noexcept { BCryptDestroyHash(handle); }
};
using HashHandle = Owned<HashTraits>;

// CNG reports an NTSTATUS, which FormatMessage does not describe without ntdll's table.
[[noreturn]] void ThrowStatus(const char* call, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  throw SystemError(std::string("SHA-256: ") + call + " failed", static_cast<int>(status),
                    std::string("NTSTATUS ") + code);
}

// Opening the provider costs far more than a small file's digest: one for the process, which
// CNG lets any thread use.
BCRYPT_ALG_HANDLE Provider() {
  static const AlgorithmHandle provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    const NTSTATUS status =
        BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) ThrowStatus("BCryptOpenAlgorithmProvider", status);
    return AlgorithmHandle(handle);
  }();
  return provider.get();
}

}  // namespace

struct Sha256Engine::Context {
  HashHandle hash;
};

Sha256Engine::Sha256Engine() : context_(std::make_unique<Context>()) {
  BCRYPT_HASH_HANDLE handle = nullptr;
  // No object buffer: CNG allocates the hash's state itself.
  const NTSTATUS status = BCryptCreateHash(Provider(), &handle, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) ThrowStatus("BCryptCreateHash", status);
  context_->hash.reset(handle);
}

Sha256Engine::~Sha256Engine() = default;

void Sha256Engine::Update(const void* data, std::size_t length) {
  // BCryptHashData counts in ULONG and takes a non-const pointer it only reads.
  auto* at = static_cast<PUCHAR>(const_cast<void*>(data));
  while (length > 0) {
    const ULONG piece =
        static_cast<ULONG>(std::min<std::size_t>(length, std::numeric_limits<ULONG>::max()));
    const NTSTATUS status = BCryptHashData(context_->hash.get(), at, piece, 0);
    if (!BCRYPT_SUCCESS(status)) ThrowStatus("BCryptHashData", status);
    at += piece;
    length -= piece;
  }
}

Sha256Engine::Digest Sha256Engine::Finish() {
  Digest digest{};
  const NTSTATUS status =
      BCryptFinishHash(context_->hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (!BCRYPT_SUCCESS(status)) ThrowStatus("BCryptFinishHash", status);
  return digest;
}

}  // namespace platform

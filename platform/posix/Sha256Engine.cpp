/*
 * Computes SHA-256 through libcrypto's EVP interface. The constructor allocates and initializes a
 * digest context held in Context. Update adds bytes over any number of calls, and Finish writes
 * the digest. Each libcrypto failure becomes a SystemError carrying the queued error code and its
 * text.
 */
#include "Sha256Engine.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

#include "Platform.h"

namespace platform {

namespace {

// libcrypto reports its failures on a per-thread queue rather than in errno.
[[noreturn]] void ThrowCryptoError(const char* call) {
  // Takes the oldest queued error and then clears the queue, so leftovers are not blamed on a
  // later failure on this thread.
  const unsigned long code = ERR_get_error();
  // This text stays when the queue is empty.
  char text[256] = "no further detail";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  throw SystemError(std::string("SHA-256: ") + call + " failed", static_cast<int>(code), text);
}

}  // namespace

struct Sha256Engine::Context {
  // The pointer is null when allocation fails, which the constructor checks.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest{EVP_MD_CTX_new(),
                                                                 &EVP_MD_CTX_free};
};

Sha256Engine::Sha256Engine() : context_(std::make_unique<Context>()) {
  if (!context_->digest) ThrowCryptoError("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(context_->digest.get(), EVP_sha256(), nullptr) != 1) {
    ThrowCryptoError("EVP_DigestInit_ex");
  }
}

Sha256Engine::~Sha256Engine() = default;

void Sha256Engine::Update(const void* data, std::size_t length) {
  if (EVP_DigestUpdate(context_->digest.get(), data, length) != 1) {
    ThrowCryptoError("EVP_DigestUpdate");
  }
}

Sha256Engine::Digest Sha256Engine::Finish() {
  Digest digest{};
  unsigned int written = 0;
  // Any count that does not fill the Digest is treated as a failure.
  if (EVP_DigestFinal_ex(context_->digest.get(), digest.data(), &written) != 1 ||
      written != digest.size()) {
    ThrowCryptoError("EVP_DigestFinal_ex");
  }
  return digest;
}

}  // namespace platform

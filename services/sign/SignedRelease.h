#pragma once
// What a launcher with the publisher's keys asks of a document before it reads or installs
// it: a minisign signature by a key it trusts, whose trusted comment names the document's own
// file and a release serial no lower than the highest one accepted before.

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sign/KeysDocument.h"
#include "sign/Minisign.h"
#include "sign/ReleaseStamp.h"

namespace kestrune {

class HttpClient;

class ReleaseRefused : public std::runtime_error {
 public:
  enum class Kind {
    BadSignature,  // missing, malformed, by another key or not over these bytes
    BadKey,        // the launcher's own public key is malformed: nothing can be accepted
    KeyExpired,    // by a key whose trust has run out
    OtherFile,     // the trusted comment is no stamp, or names another file
    Rollback,      // a lower serial than one accepted before
    TooOld,        // signed longer ago than the build allows
  };
  ReleaseRefused(Kind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The keys a launcher takes signatures from: the one it was built with, or the signing keys of
// the keys document it accepted last (none before it has one).
class TrustedKeys {
 public:
  TrustedKeys() = default;
  // The one key line a launcher was built with: trusted for ever.
  TrustedKeys(std::string keyLine) : keys_{{std::move(keyLine), kNeverExpires}} {}  // NOLINT
  explicit TrustedKeys(std::vector<SigningKey> keys) : keys_(std::move(keys)) {}

  const std::vector<SigningKey>& keys() const noexcept { return keys_; }
  // The trusted key that made `signature`, at `now` (seconds since 1970 UTC). Throws
  // ReleaseRefused: BadKey for a key line of the build that does not read, BadSignature for a
  // signature that names no trusted key, KeyExpired for a key past its expiry.
  minisign::PublicKey KeyFor(std::string_view signature, std::int64_t now) const;

 private:
  std::vector<SigningKey> keys_;
};

// The last "/"-separated part of the URL's path, without query or fragment:
// "http://h/pts/Settings.xml?x" gives "Settings.xml"; empty when the path ends in "/" or the
// URL has none.
std::string UrlFileName(std::string_view url);

// The stamp of `signature` (".minisig" text) over `data`, when it verifies against a key of
// `keys` trusted now and names `fileName`. Throws ReleaseRefused (BadKey, BadSignature,
// KeyExpired, OtherFile).
minisign::ReleaseStamp VerifyRelease(const TrustedKeys& keys, std::string_view signature,
                                     std::string_view data, std::string_view fileName);

// Throws ReleaseRefused(TooOld) when `stamp` was signed more than `maxDays` days before `now`;
// `maxDays` 0 or less allows any age.
void CheckSignatureAge(const minisign::ReleaseStamp& stamp,
                       std::chrono::system_clock::time_point now, std::int32_t maxDays);

// Throws ReleaseRefused(Rollback) when `stamp`'s serial is lower than `highest`, the highest
// serial accepted before (what the launcher's AcceptSerial answered).
void AcceptRelease(const minisign::ReleaseStamp& stamp, std::uint64_t highest);

// The body of a successful GET of `url`, as its bytes, at most `maxBody` bytes (the client's
// MaxBodySize is left at that). Throws HttpError.
std::string GetBytes(HttpClient& http, const std::string& url, std::int64_t maxBody);

// A signed XML document: GETs `url` (at most `maxBody` bytes), then url + ".minisig", and checks
// the signature for the URL's file name; its serial is the caller's to accept. Returns the document
// as UTF-8 text, decoded as its own bytes say (byte-order mark, XML declaration), never as a header
// that no signature covers. Throws HttpError for a failed transfer, ReleaseRefused for a
// signature the server does not have (an HTTP error status) or that does not verify.
struct SignedText {
  std::string text;
  minisign::ReleaseStamp stamp;
};
SignedText GetSignedDocument(HttpClient& http, const std::string& url, std::int64_t maxBody,
                             const TrustedKeys& keys);
// GetSignedDocument, with the document as the bytes that were signed.
struct SignedBytes {
  std::string bytes;
  minisign::ReleaseStamp stamp;
};
SignedBytes GetSignedBytes(HttpClient& http, const std::string& url, std::int64_t maxBody,
                           const TrustedKeys& keys);

}  // namespace kestrune

#pragma once
// The keys document: which online keys sign the settings, the lists and the launcher, until
// when, and which offline root keys (how many of them) vouch for the next such document.
//
//   <keys serial="3" expires="2027-12-31" threshold="2">
//     <root key="RWQ..."/>
//     <signingKey key="RWQ..." expires="2027-06-30"/>
//   </keys>
//
// Served as pts/keys.xml (the newest) and pts/keys/N.xml (every one ever made), each with a
// ".minisig" that holds one minisign signature per root that signed it, one after the other,
// each with the trusted comment "file:keys.xml serial:N time:T".

#include <climits>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

class KeysRefused : public std::runtime_error {
 public:
  enum class Kind {
    Malformed,        // not a keys document, or one that breaks its own rules
    ThresholdNotMet,  // too few of the roots that must vouch for it signed it
    Rollback,         // a lower serial than the one accepted before
    Expired,          // past its expiry
    TooFarBehind,     // more documents to walk than any launcher is asked to
  };
  KeysRefused(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// An online key, as the base64 line of its public key, and the time it stops being trusted, in
// seconds since 1970 UTC (kNeverExpires for the one key a launcher was built with).
inline constexpr std::int64_t kNeverExpires = INT64_MAX;
struct SigningKey {
  std::string key;
  std::int64_t expires = kNeverExpires;
};

struct KeysDocument {
  std::uint64_t serial = 0;
  std::int64_t expires = 0;  // seconds since 1970 UTC
  std::size_t threshold = 1;
  std::vector<std::string> roots;  // public key lines
  std::vector<SigningKey> signingKeys;
};

// The name every keys document's signatures give in their trusted comment.
inline constexpr std::string_view kKeysFileName = "keys.xml";
// The most keys a document may list.
inline constexpr std::size_t kMaxRoots = 16;
inline constexpr std::size_t kMaxSigningKeys = 64;

// Throws KeysRefused(Malformed): not this XML, a serial of 0, a threshold of 0 or above the
// number of roots, a key that is not a public key line, a key listed twice, a date that is not
// YYYY-MM-DD, more roots or signing keys than the bounds allow.
KeysDocument ParseKeysDocument(std::string_view text);
std::string FormatKeysDocument(const KeysDocument& document);

// "2027-12-31" as the seconds since 1970 of its first moment, UTC; and back. Parsing throws
// std::invalid_argument for anything else.
std::int64_t ParseKeysDate(std::string_view date);
std::string FormatKeysDate(std::int64_t seconds);

// Now, in seconds since 1970 UTC, the unit of every expiry and stamp time.
std::int64_t UnixSecondsNow();

// How many distinct keys of `roots` have a signature in `signatures` (several ".minisig" texts
// one after the other) over `data` whose trusted comment is the stamp of keys.xml and
// `serial`. Signatures by other keys, or that do not verify, count for nothing, and so do roots
// that do not read; a root listed twice counts once.
std::size_t CountRootSignatures(const std::vector<std::string>& roots, std::string_view signatures,
                                std::string_view data, std::uint64_t serial);

}  // namespace kestrune

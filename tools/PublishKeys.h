#pragma once
// kestrune-publish keys: what each command changes in the newest keys document to make the next
// one, refusing a document that would strand launchers built with roots.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sign/KeysDocument.h"

namespace kestrune {

enum class KeysAction { Init, Add, Revoke, RotateRoot, Renew, Show };

// A public key as the command line gives it: the file, which messages name, and its key line.
struct NamedKey {
  std::string file;
  std::string line;
};

struct KeysChange {
  KeysAction action = KeysAction::Show;
  std::vector<NamedKey> roots;        // --root
  std::size_t threshold = 0;          // --threshold
  std::vector<NamedKey> signingKeys;  // --signing-key
  // Seconds since 1970 UTC; nullopt: one year from today.
  std::optional<std::int64_t> expires;     // the document's
  std::optional<std::int64_t> keyExpires;  // the signing keys given
};

// Throws PublishError(Refused) with `message`: what the keys commands refuse.
[[noreturn]] void RefuseKeys(const std::string& message);
// The key id of a public key line, as minisign shows it.
std::string KeyIdOf(const std::string& line);

// The public key of a ".pub" file. Throws PublishError(Refused) naming the file.
NamedKey ReadPublicKeyFile(const std::string& file);

// The first moment of today, UTC, and of the same day a year later, for `now` (seconds since
// 1970 UTC).
std::int64_t StartOfDay(std::int64_t now);
std::int64_t OneYearAfter(std::int64_t now);

// The document after `previous` (nullopt for init) that `change` makes at `now`, its serial one
// above. Throws PublishError(Refused): a key listed twice, a threshold of 0 or above the roots,
// an expiry not after today or a document with no signing key beyond today, adding a listed key,
// revoking one that is not listed or the last one, more keys than a launcher reads.
KeysDocument NextKeysDocument(const std::optional<KeysDocument>& previous, const KeysChange& change,
                              std::int64_t now);

// The document for `keys show`: serial, expiry, the roots and the signing keys with their ids.
std::string DescribeKeys(const KeysDocument& document);

// The options a launcher is built with to trust the roots of `document`.
std::string RootBuildOptions(const KeysDocument& document);

}  // namespace kestrune

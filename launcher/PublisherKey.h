#pragma once
// The publisher's keys this launcher checks signed releases with, and how old a signed
// settings document may be, both fixed at build time.

#include <cstdint>
#include <optional>
#include <string>

#include "sign/KeysChain.h"

namespace kestrune {

// The minisign public key line built in (-DKESTRUNE_PUBLIC_KEY); in a build made with
// KESTRUNE_KEY_FROM_ENV, $KESTRUNE_PUBLIC_KEY replaces it when set and not empty. None when
// neither gives one: then nothing is asked to be signed, unless the build has roots.
std::optional<std::string> PublisherKey();

// The root keys built in (-DKESTRUNE_ROOT_KEYS, key lines separated by commas), how many must
// sign (-DKESTRUNE_ROOT_THRESHOLD) and the keys document they are the roots of
// (-DKESTRUNE_ROOT_SERIAL); in a build made with KESTRUNE_KEY_FROM_ENV, $KESTRUNE_ROOT_KEYS,
// $KESTRUNE_ROOT_THRESHOLD and $KESTRUNE_ROOT_SERIAL replace them when set and not empty. None
// when neither gives any. A threshold that is no number or 0 is one no document meets: every
// keys document is then refused.
std::optional<BuiltInRoots> PublisherRoots();

// Days after its signing that a settings document is still taken; 0 for any age.
extern const std::int32_t kMaxSignatureAgeDays;

}  // namespace kestrune

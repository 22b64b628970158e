#pragma once
// The keys documents in an output folder, as launchers built with roots fetch them:
// pts/keys/N.xml for every document ever made, and pts/keys.xml a copy of the newest, each with
// its ".minisig" of one signature per root that signed it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sign/KeysDocument.h"
#include "sign/Minisign.h"

namespace kestrune {

inline constexpr const char* kKeysPath = "pts/keys.xml";
inline constexpr const char* kKeysArchive = "pts/keys";

// A secret key given with --sign-with, and its file for messages.
struct RootSigner {
  std::string file;
  minisign::SecretKey key;
};

// Whether `outDir` holds pts/keys.xml or pts/keys/.
bool HoldsKeys(const std::filesystem::path& outDir);

// The newest document of `outDir`, once pts/keys/1.xml .. N.xml each read, carry their serial,
// and are signed to threshold by their own roots and by those of the one before, and
// pts/keys.xml with its signatures is N's. Throws PublishError(Refused) naming what breaks the
// chain, or that there is none.
KeysDocument ReadKeysChain(const std::filesystem::path& outDir);

// Signs `next` with every signer, the trusted comment stamped for keys.xml, its serial and
// `now`, and writes it as pts/keys/N.xml and then as pts/keys.xml, each written whole and renamed
// into place. Refuses (PublishError(Refused), writing nothing) a signer that is a root of neither
// `previous` nor `next`, and signatures that do not meet the threshold of either.
void WriteKeysDocument(const std::filesystem::path& outDir,
                       const std::optional<KeysDocument>& previous, const KeysDocument& next,
                       const std::vector<RootSigner>& signers, std::int64_t now);

// What a publish run signed with `key` into `outDir` must heed when it holds keys documents:
// throws PublishError(Refused) when `key` is no signing key of pts/keys.xml, or one expired at
// `now`; returns warnings for that document or that key expiring within 30 days. Nothing
// without pts/keys.xml.
std::vector<std::string> CheckRunKey(const std::filesystem::path& outDir,
                                     const minisign::PublicKey& key, std::int64_t now);

}  // namespace kestrune

/*
 * Finds and stores one patch list per kind and game folder in a per-user folder, taking its bytes
 * only when their size and SHA-256 match the digest given. Both Find and Keep turn a
 * platform::SystemError into "none" or false.
 */
#include "KeptList.h"

#include "GameFolder.h"
#include "Platform.h"
#include "ScanCache.h"
#include "hash/Sha256.h"

namespace kestrune {

KeptList::KeptList(const std::string& folder, bool critical, const std::string& gameFolder) {
  if (!folder.empty()) {
    // The key of the game folder in the name keeps installs apart, as in "criticalpatchlist-" +
    // key + ".kept".
    path_ = PathIn(
        folder, (critical ? "criticalpatchlist-" : "patchlist-") + FolderKey(gameFolder) + ".kept");
  }
}

bool KeptList::Matches(const ListDigest& digest, std::string_view bytes) {
  // The size is compared first, so a list of another length is never hashed.
  return static_cast<std::int64_t>(bytes.size()) == digest.size &&
         Sha256Hex(bytes) == digest.sha256;
}

std::optional<std::string> KeptList::Find(const ListDigest& digest) const {
  if (path_.empty()) return std::nullopt;
  try {
    platform::File file = platform::File::OpenRead(path_, platform::File::Share::ReadWrite);
    // A kept file of another size is another list: not even read.
    if (file.Size() != static_cast<std::uint64_t>(digest.size)) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(digest.size), '\0');
    std::size_t got = 0;
    // Read may return fewer bytes than asked for; a zero read before the buffer is full leaves got
    // short, and the list is then not used.
    for (std::size_t n;
         got < bytes.size() && (n = file.Read(bytes.data() + got, bytes.size() - got)) > 0;)
      got += n;
    if (got != bytes.size() || !Matches(digest, bytes)) return std::nullopt;
    return bytes;
  } catch (const platform::SystemError&) {
    return std::nullopt;
  }
}

bool KeptList::Keep(const ListDigest& digest, std::string_view bytes) const {
  // Bytes that do not match the digest are never written.
  if (path_.empty() || !Matches(digest, bytes)) return false;
  try {
    platform::ReplaceFileContents(path_, bytes);
    return true;
  } catch (const platform::SystemError&) {
    return false;
  }
}

}  // namespace kestrune

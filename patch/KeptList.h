#pragma once
// Patch lists kept per user from earlier runs, one per kind (normal, critical), so that a start
// whose settings name the same list's digest needs no request for it. A kept list is used only
// when its bytes match the digest the settings give now.

#include <optional>
#include <string>
#include <string_view>

#include "LauncherInterface.h"

namespace kestrune {

class KeptList {
 public:
  // The list of one kind for `gameFolder`, in `folder` (the per-user one; empty: nothing is
  // kept): two games, or two installs of one, keep theirs apart.
  KeptList(const std::string& folder, bool critical, const std::string& gameFolder);

  // The kept list's bytes when they have `digest`'s size and SHA-256; none otherwise (none kept,
  // unreadable, changed on disk, another release's).
  std::optional<std::string> Find(const ListDigest& digest) const;
  // Keeps `bytes` in place of the list kept before, when they match `digest`; returns whether it
  // did. A store that cannot be written only costs the next start the request.
  bool Keep(const ListDigest& digest, std::string_view bytes) const;

  // Whether `bytes` have `digest`'s size and SHA-256.
  static bool Matches(const ListDigest& digest, std::string_view bytes);

 private:
  std::string path_;  // empty: nothing is kept
};

}  // namespace kestrune

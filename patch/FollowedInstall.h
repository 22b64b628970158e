#pragma once
// How a large .lzma becomes a game file while it downloads: decoded as its bytes arrive, then
// installed as InstallChecked installs a downloaded file, once the transfer's owner accepted the
// arrived body, which is then the very one decoded. Runs on a thread of its own.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "PatchEntry.h"
#include "http/GrowingBody.h"

namespace kestrune {

// Decodes `body`, the download of `entry`'s .lzma below `folder` (`packedSize` bytes long when
// the list says), while it arrives, from its first byte again whenever it starts over. Returns
// true once its data, having passed every check InstallChecked makes, replaced the target; the
// download is gone then. Returns false when the body was cancelled or could not be read: the
// target and the download are as they were, no temporary is left, and the file is for an
// unpacking of its download as any other. Throws, as InstallChecked, when the accepted body does
// not install; its download is gone then too.
// The data goes to `target` (native) when given (its staged place), else over the game file.
bool InstallFollowed(const std::string& folder, const PatchEntry& entry, GrowingBody& body,
                     std::optional<std::uint64_t> packedSize, const std::stop_token& stop,
                     const std::string& target = {});

}  // namespace kestrune

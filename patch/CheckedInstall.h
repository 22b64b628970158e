#pragma once
// How a downloaded file becomes a game file: unpacked (or patched) beside its target, and put in
// place only when the result is what the patch list vouches for. Runs on an unpack thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "DeltaRoute.h"
#include "PatchEntry.h"
#include "UnpackedCheck.h"
#include "lzma/LZMADecompressor.h"

namespace kestrune {

// Writes the data `source` unpacks to into the target file.
using UnpackFunction = std::function<void(const std::string& source, const std::string& target,
                                          const UnpackChecks& checks)>;

// Installs `entry`'s file below `folder` from the downloaded `source` (native; `packedSize`
// bytes long, when known) by `unpack`, only when the unpacked data matches the entry's CRC-32,
// and its size and SHA-256 when the list gives them; throws otherwise. `source` and its resume
// temporaries are gone afterwards either way. A `stop` request abandons the unpacking with the
// target as it was. The data goes to `target` (native) when given (its staged place), else over
// the game file.
void InstallChecked(const std::string& folder, const PatchEntry& entry, const std::string& source,
                    std::optional<std::uint64_t> packedSize, const std::stop_token& stop,
                    UnpackFunction unpack, const std::string& target = {});

// Installs `entry`'s file below `folder` by the downloaded hops of `route` (each under its
// DeltaName), applied one after the other to the file there: each step's output, made beside
// the target, must be the version the next hop starts from (its CRC-32 and SHA-256), and the
// last output what InstallChecked checks. The target is replaced only at the end; throws
// otherwise. Every hop's download and every output between are gone afterwards either way. The
// game file is the first reference however `target` (as InstallChecked's) is given.
void InstallByRoute(const std::string& folder, const PatchEntry& entry, const DeltaRoute& route,
                    const std::stop_token& stop, const std::string& target = {});

}  // namespace kestrune

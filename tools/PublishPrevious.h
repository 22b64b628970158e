#pragma once
// The version of a file a run replaces, decoded from its published .lzma: the reference of
// the delta that players at that version fetch, without its release folder at hand.

#include <filesystem>
#include <string>

#include "PublishPlan.h"

namespace kestrune {

// Decodes `lzma` into `into` (replacing it) through the disk, so that memory stays bounded
// whatever the file's size, and returns the data's SHA-256. Throws LzmaError; Mismatch when the
// data is not the file `listed` names by CRC-32, size and SHA-256 (when it gives one).
std::string DecodePublished(const std::filesystem::path& lzma, const std::filesystem::path& into,
                            const ListedFile& listed);

}  // namespace kestrune

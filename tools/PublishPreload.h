#pragma once
// Pre-loads: the next release published into outDir/preload/ beside the current one (--preload),
// and made current by an ordinary run of the same release, which takes the pre-load's .lzma
// files and deltas instead of making them again and then removes the pre-load.

#include <filesystem>
#include <string>
#include <vector>

#include "PublishPlan.h"

namespace kestrune {

// Left in outDir by a --preload run, for good: the places it was uploaded to may hold a pre-load
// that the upload of a later release must remove.
inline constexpr const char* kPreloadMarkName = ".kestrune-preloaded";

// Throws PublishError(BadOptions) unless outDir holds a release that a pre-load can go beside:
// pts/Settings.xml and a list.
void RequireCurrentRelease(const Layout& layout);

// Marks `e` (its digests known) as served by the current release when `current` lists it with
// the same content and its .lzma is there as listed; it then takes that .lzma's size.
bool ServeFromCurrent(Entry& e, const PublishedRelease& current);

// Takes the pre-load's .lzma of `e` (planned to pack) when the pre-load lists the same content
// and the .lzma is there as listed: linked or copied under its part name (a dry run only notes
// it). Throws PublishError(Failed) when it cannot be copied.
bool TakeFromPreload(Entry& e, const PublishedRelease& preload, bool dryRun);

// Likewise the pre-load's delta `d` of `e`, which it lists from the same version to the same
// content; taken only below half of the .lzma, as a delta made now would be.
bool TakeDeltaFromPreload(const Entry& e, Delta& d, const PublishedRelease& preload, bool dryRun);

// Ends a --preload run once its outputs are written: the lists it superseded go with their
// signatures, and outDir gets kPreloadMarkName. Throws PublishError(Failed).
void FinishPreload(const Layout& layout);

// A run without --preload: removes outDir/preload/ (a dry run does not) and returns the note
// that says so, telling a pre-load made current by `entries` from a stale one; none when there
// is no pre-load.
std::vector<std::string> DropPreload(const Layout& layout, const std::vector<Entry>& entries,
                                     const PreviousLists& previous, bool dryRun);

}  // namespace kestrune

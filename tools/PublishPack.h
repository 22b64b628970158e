#pragma once
// The packing phase: on the packing threads each release file is read for its digests,
// planned, packed into its .lzma and given its deltas and steps, all under part names that the
// writing phase renames into place.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "PublishPlan.h"
#include "Publisher.h"
#include "delta/ZstdDelta.h"

namespace kestrune {

using PublishClock = std::chrono::steady_clock;

// Reads, plans (PlanFile, PlanDelta, PlanSteps) and packs every entry on options.jobs threads (0:
// one per hardware thread), calling `progress` (may be empty) from this thread now and then, timed
// from `start`. A pre-load's entry that the current release serves is neither packed nor given
// deltas; what the pre-load has is taken, not made again. A dry run only plans: it packs nothing
// and makes no delta. On failure removes the parts and throws the first error as PublishError.
void PackRelease(std::vector<Entry>& entries, const PreviousLists& previous,
                 const PublishOptions& options,
                 const std::function<void(const PublishProgress&)>& progress,
                 PublishClock::time_point start);

// How a file whose .lzma has `packedSize` bytes gets its delta: kept only below half of it.
DeltaOptions PublishedDeltaOptions(std::uint64_t packedSize);

// Where an entry's .lzma and a fresh delta are written until the run commits.
std::filesystem::path PartName(const Entry& e);
std::filesystem::path PartName(const Delta& d);

// Removes the part files of the entries and their fresh deltas and steps.
void DiscardParts(const std::vector<Entry>& entries);

// The bytes of all entries' release files.
std::uint64_t TotalSize(const std::vector<Entry>& entries);

}  // namespace kestrune

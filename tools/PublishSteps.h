#pragma once
// Deltas for players several versions behind: a changed file's listed deltas become steps to
// the version it replaces, and the chains are kept as far back as the run asks.

#include <filesystem>
#include <string>
#include <vector>

#include "PublishPlan.h"

namespace kestrune {

// Where the step of `e` from the CRC-32 text `from` to `to` goes: files/NAME.FROM.TO.zst.
std::filesystem::path StepTarget(const Entry& e, const std::string& from, const std::string& to);

// Gives `e` (its deltas of this run all added) what keeps players up to `releases` versions
// behind served, from what `known` lists for it; nothing when `releases` is 0. Unchanged, it
// keeps its listed deltas. Its steps: the listed ones, and when its CRC-32 differs from the
// listed one, the listed deltas as steps to that version (`copyOf` their .zst); each only
// while its .zst is there with the listed size, and only those that lead to its version in
// at most `releases` hops, its final delta counted.
void PlanChain(Entry& e, const Listing& known, int releases);

}  // namespace kestrune

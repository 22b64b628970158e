#pragma once
// Every bound on what the network may make the launcher keep, write or wait for, in one place.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kestrune::limits {

// Bodies kept in memory or written, at most.
inline constexpr std::int64_t kSettingsBody = std::int64_t{1} << 20;    // Settings.xml
inline constexpr std::int64_t kPatchListBody = std::int64_t{64} << 20;  // either patch list
inline constexpr std::int64_t kErrorBody = std::int64_t{64} << 10;      // of a failed response
inline constexpr std::int64_t kUpdaterBody = std::int64_t{512} << 20;   // the new launcher
// A ".minisig" file is four short lines; anything larger is no signature of ours.
inline constexpr std::int64_t kSignatureBody = std::int64_t{4} << 10;
// A keys document, and its signatures: one ".minisig" per root that signed, at most 16 roots.
inline constexpr std::int64_t kKeysDocumentBody = std::int64_t{64} << 10;
inline constexpr std::int64_t kKeysSignaturesBody = std::int64_t{16} << 10;
// Keys documents walked at one start, at most: years of rotations, never an endless chain.
inline constexpr std::uint64_t kMaxKeysWalk = 1000;

// A write whose length nobody announced (a list entry without size and packed, a .lzma without
// its size) stops before the file system's free space falls below 1/kFreeSpaceReserveShare of
// its size or kFreeSpaceReserve, whichever is smaller: a body without end must not fill the
// player's disk. The free space is looked at every kFreeSpaceCheckEvery bytes.
inline constexpr std::uint64_t kFreeSpaceReserve = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kFreeSpaceReserveShare = 100;
inline constexpr std::uint64_t kFreeSpaceCheckEvery = std::uint64_t{1} << 20;

// A .lzma header asking for a larger dictionary is refused: no encoder preset uses one.
inline constexpr std::uint64_t kLzmaDictionary = std::uint64_t{1} << 30;

// A transfer slower than kMinimumRate bytes per second over a whole kMinimumRateWindow fails.
inline constexpr std::int64_t kMinimumRate = 1024;
inline constexpr std::chrono::seconds kMinimumRateWindow{60};
// The settings fetch blocks the start-up; it ends by this deadline, whatever the pace.
inline constexpr std::chrono::seconds kSettingsDeadline{30};

// The settings' mirrors past this many are ignored: each is one more place a file may be tried.
inline constexpr std::size_t kMaxMirrors = 8;
// While another place has answered, a place that sends no answer's head within this long is
// given up for the file (and, when it never answered, for the run).
inline constexpr std::chrono::seconds kFirstAnswerBound{5};

// A patch run waits this long for the game folder's lock, then gives up without touching it.
inline constexpr std::chrono::seconds kGameFolderLockWait{2};

}  // namespace kestrune::limits

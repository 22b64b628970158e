#pragma once
// What a publish run does, decided without packing or writing anything: the checks of the
// options and folders, the release's files, and for each file whether it is packed or kept,
// which deltas it gets, and which published files are dropped.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PatchEntry.h"
#include "Publisher.h"

namespace kestrune {

// What a previous list says about a file.
struct ListedFile {
  std::string crc;
  std::uint64_t size = 0;
  std::string sha256;                   // empty from lists of older publishers
  std::optional<std::uint64_t> packed;  // likewise
  std::vector<PatchDelta> deltas;
  std::vector<PatchDelta> steps;
};

// A list's entries by file name, as the list writes it.
using Listing = std::map<std::string, ListedFile>;

// The entries of a list's text that prove something (a size, nothing malformed); empty for
// a text that is no list, so that every file is packed again.
Listing ParseList(std::string_view xml);

// A release published beside the lists a run writes: what its lists name, and its files/.
struct PublishedRelease {
  Listing listing;
  std::filesystem::path files;
};

struct PreviousLists {
  Listing known;  // what any list says, for keeping unchanged files
  Listing other;  // what the list this run leaves alone names
  // A --preload run's: the current release, which serves the files the two share and holds the
  // version each changed file's delta starts from.
  std::optional<PublishedRelease> current;
  // Any other run's: the pre-load, whose .lzma files and deltas need not be made again.
  std::optional<PublishedRelease> preload;
};

// The lists this run writes, in their order, and the one it leaves alone combined: where two
// name a file, the first list written wins, the list left alone last.
PreviousLists CombineLists(const std::vector<Listing>& written, const Listing& other);

// Where a run reads and writes.
struct Layout {
  std::filesystem::path release;
  std::filesystem::path out;
  std::filesystem::path files;
  std::filesystem::path settings;
  std::optional<std::filesystem::path> updater;  // the copy of the new launcher this run writes
  // A signed run with a new launcher: the name it is served under, and where its signature
  // goes (beside the copy, or in outDir to be uploaded beside the launcher).
  std::string updaterName;
  std::optional<std::filesystem::path> updaterSignature;
  std::vector<std::filesystem::path> lists;  // the lists this run writes
  // The list this run leaves alone; its files stay, since the same files/ serves both lists.
  std::optional<std::filesystem::path> other;
  // A --preload run's: the current lists, whose bytes stay but whose signatures must carry the
  // run's serial; and the pre-load lists it does not write, which go with the pre-load they
  // belonged to.
  std::vector<std::filesystem::path> current;
  std::vector<std::filesystem::path> superseded;
};

Layout LayoutOf(const PublishOptions& options);

// `url` without trailing slashes, for appending names.
std::string BaseUrl(std::string url);

// Throws PublishError(BadOptions) for options that cannot make a working patch set.
void CheckOptions(const PublishOptions& options);

// Refuses (BadOptions) a release folder that the output folder would publish, or the
// reverse; Failed when the release is no folder.
void CheckFolders(const std::filesystem::path& release, const std::filesystem::path& out);

// The lists the layout names as they are in the output folder; a missing or unreadable one
// names nothing.
PreviousLists ReadPreviousLists(const Layout& layout);

// A delta of an entry from one earlier version, or a step: a delta from one earlier version
// to a later one, a link of a chain that ends in a delta.
struct Delta {
  std::string from;  // the old file's CRC-32 text
  std::string sha256;
  std::uint64_t packed = 0;      // the listed or written size; 0 while it is still to make
  std::filesystem::path target;  // the .zst
  bool fresh = false;            // written by this run under its part name
  std::string to{};              // a step's: the CRC-32 text of the version it makes
  // A step still to make: the published .zst it is a copy of.
  std::filesystem::path copyOf{};
  bool preloaded = false;  // the pre-load's .zst, taken rather than made again
};

// A release file, from the scan through the plan and the packing to the list.
struct Entry {
  std::string name;  // "\" separated, as the list writes it
  std::filesystem::path source;
  std::filesystem::path relative;  // below the release folder
  std::filesystem::path target;    // the .lzma
  std::uint64_t size = 0;
  // Learnt when the file is read.
  std::string crc;
  std::string sha256;
  std::optional<std::uint64_t> lzmaSize;  // of `target` when it is a file already
  // Decided by the plan: packed (in a dry run: to pack), or kept as files/ has it.
  bool pack = false;
  std::uint64_t packedSize = 0;  // of the .lzma; 0 in a dry run for a file still to pack
  std::vector<Delta> deltas;
  std::vector<Delta> steps;
  // Deltas made and not kept, as "CRC: why" (CRC the old file's CRC-32 text).
  std::vector<std::string> discarded;
  // A pre-load's file as the current release has it: the current files/ serves it, so it is
  // neither packed nor kept under the pre-load's.
  bool current = false;
  // Patch day: its .lzma is the pre-load's, taken rather than packed again.
  bool preloaded = false;
};

// The release's files, sorted by name, each with its size and `target` below `files`. Throws
// Refused naming every file the launcher could not fetch or place and every folder or file
// that cannot be read.
std::vector<Entry> ScanRelease(const std::filesystem::path& release,
                               const std::filesystem::path& files);

// The release names (folders ending in "\\") that differ only in letter case from one met
// before them in name order, as "\"FIRST\" and \"SECOND\"": Windows takes each pair for one file
// or folder. Entries sorted by name.
std::vector<std::string> CaseCollisions(const std::vector<Entry>& entries);

// Decides whether `e` (its digests and lzmaSize known) is packed: unless `known` lists it with
// its CRC-32, size and SHA-256 (when the list gives one) and its .lzma is there with the
// listed packed size (a .lzma replaced since is packed again). A kept entry's packed size is
// its .lzma's.
void PlanFile(Entry& e, const Listing& known);

// An earlier release's version of an entry, read as a possible reference of a delta.
struct Reference {
  std::string crc;  // CRC-32 text
  std::string sha256;
  std::optional<std::uint64_t> zstSize;  // of DeltaTarget(e, crc) when it is a file already
};

// Where the delta of `e` from the old CRC-32 text `from` goes: files/NAME.FROM.zst.
std::filesystem::path DeltaTarget(const Entry& e, const std::string& from);

enum class DeltaStep {
  Skip,        // the same file, or a delta from its CRC-32 is there already
  KeepListed,  // a kept entry's list names this delta and its .zst is still as listed
  Make,        // made from the reference (a dry run: would be tried)
};

struct DeltaPlan {
  DeltaStep step = DeltaStep::Skip;
  Delta delta;  // with the listed size when kept
};

// What becomes of the delta of `e` (planned by PlanFile, deltas so far in e.deltas) from
// `old`.
DeltaPlan PlanDelta(const Entry& e, const Reference& old, const Listing& known);

// The .lzma and .zst files under `files`, by the name a list knows them by: a .lzma by its
// file's name, a .zst by its whole name, "\" separated.
std::map<std::string, std::filesystem::path> ListPublished(const std::filesystem::path& files);

// What of `published` neither the entries (with their deltas and steps; a pre-load's entry that
// the current release serves not even its .lzma) nor the list left alone names.
std::map<std::string, std::filesystem::path> PlanDrops(
    const std::map<std::string, std::filesystem::path>& published,
    const std::vector<Entry>& entries, const Listing& other);

}  // namespace kestrune

#pragma once
// The writing phase: the packed files renamed into place, the lists, the new launcher and the
// settings document written, each signed in a signed run; stale files dropped. A dry run only
// says what it would write.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "PublishPlan.h"
#include "Publisher.h"

namespace kestrune {

// The new launcher's bytes, read once so that the copy and the digest are of the same file.
// Refuses what every launcher would refuse: an empty file, or one above the body cap. Throws
// PublishError (Refused, or Failed when it cannot be read whole).
std::string ReadUpdater(const std::filesystem::path& path);

// The patch list naming `entries` with their deltas. Throws PublishError(Refused) for a name
// EscapeXml refuses.
std::string PatchListXml(const std::vector<Entry>& entries);

// A file the settings document points at that this run leaves as it is: the list left alone
// and, behind the default updater URL, an earlier run's copy of the launcher.
struct CarriedOver {
  std::filesystem::path file;
  std::string bytes;
  bool vouched = false;  // its signature is this key's: it gets the run's serial too
};

// What a run writes besides the packed files.
struct RunOutputs {
  std::string listXml;  // of every list the run writes
  std::string updater;  // the new launcher's bytes; empty: none
  std::string settingsXml;
  std::vector<CarriedOver> carried;  // a signed run's; none in an unsigned one
};

// The files a signed run leaves as they are (none in an unsigned run), each read whole.
std::vector<CarriedOver> CarriedOverOutputs(const Layout& layout, const PublishOptions& options);

// Notes in `summary` what a signed run leaves without this key's signature: carried-over
// files of unknown origin.
void NoteUnsigned(const std::vector<CarriedOver>& carried, PublishSummary& summary);

// A dry run's outputs in `summary`: whether each would change, and the signatures a signed
// run would write.
void DescribeOutputs(const Layout& layout, const RunOutputs& outputs, const PublishOptions& options,
                     PublishSummary& summary);

// Renames the packed files and fresh deltas into place, then writes the lists, the new
// launcher and the settings document, each followed by its signature in a signed run (its
// serial, summary.serial, stored first). Fills summary.outputs and then summary.signatures,
// or in an unsigned run summary.staleSignatures. Throws PublishError(Failed); the packed
// files then replace none of the previous patch set.
void WriteOutputs(const Layout& layout, const std::vector<Entry>& entries,
                  const RunOutputs& outputs, const PublishOptions& options,
                  PublishSummary& summary);

// Removes `stale`, leftovers of interrupted runs and folders that became empty below `files`;
// returns the names of the files removed.
std::vector<std::string> Drop(const std::filesystem::path& files,
                              const std::map<std::string, std::filesystem::path>& stale);

}  // namespace kestrune

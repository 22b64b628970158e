#pragma once
// What a run would strand players with, found before anything is packed or written: each is
// refused unless its --allow-... option says the publisher means it, and then warned about.
// Besides, the warnings of mistakes that strand no one by themselves.

#include <cstdint>
#include <string>
#include <vector>

#include "PublishPlan.h"
#include "PublishWrite.h"
#include "Publisher.h"

namespace kestrune {

// What the output folder holds of earlier publishes.
struct Published {
  // A signature beside the settings document or a list: launchers with a key may rely on it.
  bool signatures = false;
  // The serial pts/Settings.xml.minisig names (ServedSerial); 0: none.
  std::uint64_t servedSerial = 0;
  bool serialFile = false;  // kSerialName is there
  bool launcher = false;    // kUpdaterName is there
  std::string baseUrl;      // the settings document's, as BaseUrl gives it; empty: none
};

Published ReadPublished(const Layout& layout);

// One way a run would strand players.
struct Hazard {
  std::string reason;  // what happens and what to do instead
  std::string allow;   // the option that publishes all the same
  bool allowed = false;
};

// The hazards of a run with `options` over `published`: it signs with `serial` (0 unsigned),
// `launcherVouched` when the output folder's launcher carries this key's signature, and
// publishes `entries` (sorted by name). Pure.
std::vector<Hazard> FindHazards(const PublishOptions& options, const Published& published,
                                std::uint64_t serial, bool launcherVouched,
                                const std::vector<Entry>& entries);

// Throws PublishError(Refused) naming every hazard not allowed, one a line, each with its
// option; returns the reasons of the allowed ones, for the warnings.
std::vector<std::string> RefuseHazards(const std::vector<Hazard>& hazards);

// Warnings that strand no one by themselves: a base URL other than the previous publish's, a
// --delta-from folder that holds none of the release's files, and a signed run that starts
// the serial over with nothing in the output folder to go on from.
std::vector<std::string> Notices(const PublishOptions& options, const Published& published,
                                 std::uint64_t serial, const std::vector<Entry>& entries);

// Checks the run before any packing: FindHazards, RefuseHazards, then the notices. Returns
// the warnings to print. Throws PublishError(Refused).
std::vector<std::string> GuardRun(const PublishOptions& options, const Layout& layout,
                                  std::uint64_t serial, const std::vector<CarriedOver>& carried,
                                  const std::vector<Entry>& entries);

}  // namespace kestrune

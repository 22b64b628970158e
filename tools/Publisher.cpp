#include "Publisher.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "KeysFolder.h"
#include "PublishFiles.h"
#include "PublishGuard.h"
#include "PublishPack.h"
#include "PublishPlan.h"
#include "PublishPreload.h"
#include "PublishWrite.h"
#include "ReleaseSigning.h"
#include "hash/Sha256.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

PublishSummary Summarize(const std::vector<Entry>& entries) {
  PublishSummary summary;
  summary.files = entries.size();
  for (const Entry& e : entries) {
    if (e.preloaded) {
      summary.preloadedNames.push_back(e.name);
    } else if (e.pack) {
      summary.packedNames.push_back(e.name);
      summary.bytesIn += e.size;
      summary.bytesOut += e.packedSize;
    } else {
      summary.unchangedNames.push_back(e.name);
    }
    for (const std::string& why : e.discarded) {
      summary.discardedDeltas.push_back(e.name + " from " + why);
    }
    for (const Delta& d : e.deltas) {
      // A dry run makes none: those without a size are still to try.
      (d.packed == 0 && !d.fresh ? summary.deltasToTry : summary.deltaNames)
          .push_back(e.name + " from " + d.from);
      if (d.preloaded) ++summary.deltasPreloaded;
      if (!d.fresh || d.preloaded) continue;
      ++summary.deltasWritten;
      summary.deltaBytes += d.packed;
    }
    for (const Delta& step : e.steps) {
      summary.stepNames.push_back(e.name + " from " + step.from + " to " + step.to);
    }
  }
  summary.packed = summary.packedNames.size();
  summary.unchanged = summary.unchangedNames.size();
  return summary;
}

// The name of a list the settings document names that the run does not write and the output
// folder lacks; empty when there is none.
std::string MissingList(const Layout& l) {
  for (const char* name : {kPatchListName, kCriticalPatchListName}) {
    const fs::path list = l.out / name;
    std::error_code ec;
    if (std::find(l.lists.begin(), l.lists.end(), list) == l.lists.end() && !fs::exists(list, ec)) {
      return name;
    }
  }
  return {};
}

PublishProgress Finished(const std::vector<Entry>& entries, double seconds) {
  PublishProgress shown;
  shown.filesDone = shown.filesTotal = entries.size();
  shown.bytesDone = shown.bytesTotal = TotalSize(entries);
  shown.seconds = seconds;
  return shown;
}

// The list at `path` once the run is written: the new one where the run writes it, else the one
// there now; none when there is none.
std::optional<PublishedList> ListAfterRun(const Layout& layout, const fs::path& path,
                                          const std::string& listXml) {
  if (std::find(layout.lists.begin(), layout.lists.end(), path) != layout.lists.end()) {
    return PublishedList{Sha256Hex(listXml), static_cast<std::int64_t>(listXml.size())};
  }
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const std::string bytes = ReadText(path);
  return PublishedList{Sha256Hex(bytes), static_cast<std::int64_t>(bytes.size())};
}

// Writes the outputs and drops what the lists no longer name; a dry run only says what it
// would do.
void Commit(const Layout& layout, const std::vector<Entry>& entries, const RunOutputs& outputs,
            const std::map<std::string, fs::path>& stale, const PublishOptions& o,
            PublishSummary& summary) {
  if (o.dryRun) {
    DescribeOutputs(layout, outputs, o, summary);
    for (const auto& [name, path] : stale) summary.droppedNames.push_back(name);
    return;
  }
  WriteOutputs(layout, entries, outputs, o, summary);
  summary.droppedNames = Drop(layout.files, stale);
  if (o.preload) FinishPreload(layout);
}

}  // namespace

PublishSummary Publish(const PublishOptions& o,
                       const std::function<void(const PublishProgress&)>& progress) {
  const auto start = PublishClock::now();
  CheckOptions(o);
  const Layout layout = LayoutOf(o);
  CheckFolders(layout.release, layout.out);
  if (o.preload) RequireCurrentRelease(layout);
  // A key the keys documents do not vouch for signs nothing launchers built with roots take.
  std::vector<std::string> keyWarnings;
  if (o.signingKey) {
    keyWarnings = CheckRunKey(layout.out, o.signingKey->Public(), UnixSecondsNow());
  }
  RunOutputs outputs;
  // Before any packing: a refused launcher leaves nothing behind.
  if (!o.updaterFile.empty()) outputs.updater = ReadUpdater(PathOfU8(o.updaterFile));
  // Likewise an unusable serial file.
  const std::uint64_t serial = o.signingKey ? NextSerial(layout.out, *o.signingKey) : 0;
  outputs.carried = CarriedOverOutputs(layout, o);

  std::vector<Entry> entries = ScanRelease(layout.release, layout.files);
  // And what would strand players, in a dry run too.
  std::vector<std::string> warnings = GuardRun(o, layout, serial, outputs.carried, entries);
  warnings.insert(warnings.end(), keyWarnings.begin(), keyWarnings.end());
  const PreviousLists previous = ReadPreviousLists(layout);
  PackRelease(entries, previous, o, progress, start);
  const std::map<std::string, fs::path> stale =
      PlanDrops(ListPublished(layout.files), entries, previous.other);
  outputs.listXml = PatchListXml(entries);
  outputs.settingsXml =
      SettingsXml(o, o.updaterFile.empty() ? std::string() : Sha256Hex(outputs.updater),
                  ListAfterRun(layout, layout.out / kPatchListName, outputs.listXml),
                  ListAfterRun(layout, layout.out / kCriticalPatchListName, outputs.listXml));

  PublishSummary summary = Summarize(entries);
  summary.missingList = MissingList(layout);
  summary.serial = serial;
  summary.warnings = std::move(warnings);
  NoteUnsigned(outputs.carried, summary);
  Commit(layout, entries, outputs, stale, o, summary);
  if (!o.preload) summary.notes = DropPreload(layout, entries, previous, o.dryRun);
  summary.dropped = summary.droppedNames.size();
  summary.seconds = std::chrono::duration<double>(PublishClock::now() - start).count();
  if (progress) progress(Finished(entries, summary.seconds));
  return summary;
}

}  // namespace kestrune

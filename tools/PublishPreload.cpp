/*
 * Implements the pre-load side of a publish run: checking that outDir holds a current release
 * before a --preload run, deciding per entry whether the current release's .lzma serves it or
 * whether the pre-load's .lzma and deltas can be reused under this run's part names, and cleaning
 * up afterwards. All three per-entry decisions go through SameContent, so they need CRC-32, size
 * and SHA-256 to agree. A dry run makes the same decisions and marks the same flags but links no
 * file.
 */
#include "PublishPreload.h"

#include <algorithm>
#include <system_error>

#include "PublishFiles.h"
#include "PublishPack.h"
#include "ReleaseSigning.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

// What `listing` says of `e` when it is e's content, its SHA-256 included (the upload tells a
// pre-load's file that files/ serves by the same); else none.
const ListedFile* SameContent(const Entry& e, const Listing& listing) {
  const auto k = listing.find(e.name);
  if (k == listing.end()) return nullptr;
  const ListedFile& l = k->second;
  // Unlike a check for an unchanged file, an empty listed SHA-256 does not match here, so an entry
  // from an older publisher's list with the right CRC-32 and size still gives nullptr.
  return l.crc == e.crc && l.size == e.size && l.sha256 == e.sha256 ? &l : nullptr;
}

bool HasSize(const fs::path& path, std::uint64_t size) {
  std::error_code ec;
  // A missing or non-regular path fails at is_regular_file; an error from file_size sets ec, which
  // the last test rejects whatever value was returned.
  return fs::is_regular_file(path, ec) && fs::file_size(path, ec) == size && !ec;
}

void LinkPart(const fs::path& from, const fs::path& part) {
  std::error_code ec;
  // The folder's error is ignored here, so the outcome rests on LinkOrCopy alone.
  fs::create_directories(part.parent_path(), ec);
  LinkOrCopy(from, part);
}

}  // namespace

void RequireCurrentRelease(const Layout& l) {
  std::error_code ec;
  const bool settings = fs::is_regular_file(l.settings, ec);
  // One existing list of l.current is enough; the others may be absent.
  const bool listed = std::any_of(l.current.begin(), l.current.end(), [](const fs::path& list) {
    std::error_code e;
    return fs::is_regular_file(list, e);
  });
  if (settings && listed) return;
  throw PublishError(PublishError::Kind::BadOptions,
                     "--preload publishes the next release beside the current one, but " +
                         Quoted(l.out) + " holds no current release (" +
                         (settings ? "neither list" : "no pts/Settings.xml") +
                         "): publish the current release into it first");
}

bool ServeFromCurrent(Entry& e, const PublishedRelease& current) {
  const ListedFile* listed = SameContent(e, current.listing);
  if (!listed) return false;
  const fs::path lzma = current.files / WithSuffix(e.relative, ".lzma");
  std::error_code ec;
  if (!fs::is_regular_file(lzma, ec)) return false;
  const std::uint64_t size = fs::file_size(lzma, ec);
  // A list without a packed size accepts the .lzma at any size; one that gives it must match
  // exactly, so a .lzma replaced since is not served.
  if (ec || (listed->packed && *listed->packed != size)) return false;
  e.current = true;
  e.pack = false;
  e.packedSize = size;
  return true;
}

bool TakeFromPreload(Entry& e, const PublishedRelease& preload, bool dryRun) {
  const ListedFile* listed = SameContent(e, preload.listing);
  // Unlike ServeFromCurrent, a listed packed size is required, since it is what the .lzma is
  // checked against.
  if (!listed || !listed->packed) return false;
  const fs::path lzma = preload.files / WithSuffix(e.relative, ".lzma");
  if (!HasSize(lzma, *listed->packed)) return false;
  // A dry run still marks the entry preloaded, so the plan reports it as taken, but nothing is
  // linked.
  if (!dryRun) LinkPart(lzma, PartName(e));
  e.preloaded = true;
  e.packedSize = *listed->packed;
  return true;
}

bool TakeDeltaFromPreload(const Entry& e, Delta& d, const PublishedRelease& preload, bool dryRun) {
  const ListedFile* listed = SameContent(e, preload.listing);
  if (!listed) return false;
  const auto delta = std::find_if(listed->deltas.begin(), listed->deltas.end(),
                                  [&](const PatchDelta& l) { return l.from == d.from; });
  // e.packedSize must already be set: with 0 every delta is refused. With a .lzma of 1000 bytes a
  // 499-byte delta is taken (998 < 1000) and a 500-byte one is not.
  if (delta == listed->deltas.end() || delta->sha256 != d.sha256 ||
      delta->packed * 2 >= e.packedSize) {
    return false;
  }
  const std::string suffix = "." + d.from + ".zst";
  const fs::path zst = preload.files / WithSuffix(e.relative, suffix.c_str());
  if (!HasSize(zst, delta->packed)) return false;
  if (!dryRun) LinkPart(zst, PartName(d));
  d.packed = delta->packed;
  // fresh only in a real run, because only then a file exists under the delta's part name.
  d.fresh = !dryRun;
  d.preloaded = true;
  return true;
}

void FinishPreload(const Layout& l) {
  for (const fs::path& list : l.superseded) {
    std::error_code ec;
    // Errors are ignored, so a list already gone is no failure.
    fs::remove(list, ec);
    fs::remove(WithSuffix(list, kSignatureSuffix), ec);
  }
  WriteIfChanged(l.out / kPreloadMarkName, "");
}

std::vector<std::string> DropPreload(const Layout& l, const std::vector<Entry>& entries,
                                     const PreviousLists& previous, bool dryRun) {
  const fs::path folder = l.out / kPreloadFolder;
  std::error_code ec;
  // symlink_status makes a dangling link named preload count as present, so it is removed as well;
  // with nothing there no note is returned.
  if (!fs::exists(fs::symlink_status(folder, ec))) return {};
  // Same count of names and every entry found with its content means the pre-load listed this
  // release and nothing more.
  const bool madeCurrent = previous.preload && previous.preload->listing.size() == entries.size() &&
                           std::all_of(entries.begin(), entries.end(), [&](const Entry& e) {
                             return SameContent(e, previous.preload->listing) != nullptr;
                           });
  if (!dryRun) fs::remove_all(folder, ec);
  // In a dry run ec can only come from symlink_status, as remove_all is not called.
  if (ec) {
    throw PublishError(PublishError::Kind::Failed,
                       "cannot remove the pre-load " + Quoted(folder) + ": " + ec.message());
  }
  const std::string what = madeCurrent ? " (the pre-load of this release, now current)"
                                       : " (the pre-load of another release)";
  return {Quoted(folder) + what + (dryRun ? " would be removed" : " removed") +
          ": Settings.xml announces no pre-load" +
          (madeCurrent ? "" : "; publish with --preload to announce one")};
}

}  // namespace kestrune

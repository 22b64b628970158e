/*
 * Checks the publishing options and the release and output folders, reads the lists earlier runs
 * wrote, scans the release folder into entries sorted by name, and plans each entry's packing,
 * deltas and clean-up. ReadPreviousLists merges the written lists into `known`, keeps the list
 * this run leaves alone as `other`, and reads either the current release (for a pre-load) or an
 * existing pre-load. ScanRelease gathers every refused path and throws them together, so one run
 * reports them all. PlanFile needs the entry's crc, sha256 and lzmaSize already set, and it must
 * run before PlanDelta, which reads the `pack` flag it sets. PlanDrops names the published files
 * that no entry and no unwritten list still keeps.
 */
#include "PublishPlan.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <system_error>

#include "Limits.h"
#include "PatchNames.h"
#include "Platform.h"
#include "PublishFiles.h"
#include "ReleaseSigning.h"
#include "delta/ZstdDelta.h"
#include "sign/SignedRelease.h"

namespace kestrune {

namespace fs = std::filesystem;
using Kind = PublishError::Kind;

namespace {

// Why `url` is no absolute http or https URL with a host; empty when it is one.
std::string UrlProblem(std::string_view url) {
  // Any byte at or below the space, or DEL, refuses the URL before any parsing; bytes above 0x7F
  // pass.
  for (const char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return "holds a blank or a control character";
  }
  const std::size_t colon = url.find("://");
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") return "does not start with http:// or https://";
  // The scheme was found here, so `colon` is a real position.
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    return "names an IPv6 address, but the launcher connects over IPv4 only";
  }
  const std::size_t portColon = authority.find(':');
  if (authority.substr(0, portColon).empty()) return "names no host";
  if (portColon != std::string_view::npos) {
    const std::string_view port = authority.substr(portColon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535) {
      return "has a port that is not a number 1..65535";
    }
  }
  return {};
}

bool Inside(const fs::path& inner, const fs::path& outer) {
  // Compares whole components, so "/a/bc" is not inside "/a/b"; equal paths count as inside, which
  // is why CheckFolders tests equality first.
  const auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

// Why the launcher could not take the release path whose name below the release folder is
// `name` ("/" separated; returned "\\" separated, as the list writes it); empty when it can.
std::string NameProblem(std::string& name) {
  // Checked before the replace below, after which a backslash could not be told from a separator.
  if (name.find('\\') != std::string::npos) {
    return "the launcher separates folders with \\, so the name cannot hold one";
  }
  // The name is rewritten in place, so callers such as ScanRelease keep the backslash form even
  // when a problem is returned later.
  std::replace(name.begin(), name.end(), '/', '\\');
  if (const std::size_t at = name.find_first_of("%?#"); at != std::string::npos) {
    return std::string("the launcher cannot fetch a name with the character '") + name[at] +
           "' in its URL";
  }
  if (const std::string problem = PatchNameProblem(name); !problem.empty()) {
    return "the launcher refuses this name: " + problem;
  }
  try {
    // The escaped text is thrown away; only whether it throws matters.
    EscapeXml(name);  // refuses what the list could not carry
  } catch (const PublishError& error) {
    return std::string("the list cannot carry the name: ") + error.what();
  }
  return {};
}

// As NameProblem, and whether the file can be read.
std::string FileProblem(const fs::path& path, std::string& name) {
  if (std::string problem = NameProblem(name); !problem.empty()) return problem;
  try {
    // The file is opened only to prove it can be read, and closed at once.
    platform::File::OpenRead(U8(path), platform::File::Share::ReadWrite);
  } catch (const platform::SystemError& error) {
    return std::string("cannot read it: ") + error.what();
  }
  return {};
}

// One error naming every refused path, one a line when there are several.
PublishError RefusedPaths(std::vector<std::string> refused) {
  std::sort(refused.begin(), refused.end());
  // Callers pass only a non-empty list; after sorting, a single path is reported alone.
  std::string message = refused.front();
  if (refused.size() > 1) {
    // Three paths give "3 release paths refused:" followed by each on its own indented line.
    message = std::to_string(refused.size()) + " release paths refused:";
    for (const std::string& r : refused) message += "\n  " + r;
  }
  return PublishError(Kind::Refused, message);
}

// The release whose lists lie in `folder`, the critical list's entries first, as the start-up
// run reads it; none without a list.
std::optional<PublishedRelease> ReadRelease(const fs::path& folder) {
  PublishedRelease release{{}, folder / kFilesFolder};
  bool listed = false;
  for (const char* name : {kCriticalPatchListName, kPatchListName}) {
    std::error_code ec;
    if (!fs::is_regular_file(folder / name, ec)) continue;
    listed = true;
    // map::merge never overwrites, so for a name in both lists the critical list's entry, read
    // first, wins.
    release.listing.merge(ParseList(ReadText(folder / name)));
  }
  // A folder holding neither list gives no release, whatever files lie in it.
  if (!listed) return std::nullopt;
  return release;
}

}  // namespace

Listing ParseList(std::string_view xml) {
  Listing listed;
  if (xml.empty()) return listed;
  try {
    for (const PatchEntry& e : ReadPatchEntries(xml)) {
      // Without its size the entry proves nothing.
      if (!e.size || e.malformed) continue;
      // A later entry with the same filename replaces the earlier one.
      listed[e.filename] = ListedFile{e.original, *e.size, e.sha256, e.packed, e.deltas, e.steps};
    }
  } catch (...) {
    // Any failure drops the whole list, not just the rest of it, so a damaged list counts as none
    // and every file is packed anew.
    listed.clear();
  }
  return listed;
}

PreviousLists CombineLists(const std::vector<Listing>& written, const Listing& other) {
  PreviousLists previous;
  // insert keeps the first entry for a name, so earlier written lists win and `other` only adds
  // names they lack.
  for (const Listing& list : written) previous.known.insert(list.begin(), list.end());
  previous.other = other;
  previous.known.insert(other.begin(), other.end());
  return previous;
}

Layout LayoutOf(const PublishOptions& o) {
  Layout l;
  l.release = PathOfU8(o.releaseDir);
  l.out = PathOfU8(o.outDir);
  // A pre-load is laid out as a release, one folder down.
  const fs::path root = o.preload ? l.out / kPreloadFolder : l.out;
  l.files = root / kFilesFolder;
  // The settings file always lies under the output folder, even for a pre-load.
  l.settings = l.out / "pts" / "Settings.xml";
  // Elsewhere the publisher only vouches for the file; it is not served from here.
  if (!o.updaterFile.empty() && o.updaterUrl.empty()) l.updater = l.out / kUpdaterName;
  if (o.signingKey && !o.updaterFile.empty()) {
    // With an updater URL the signature is named after the URL's file name.
    l.updaterName = o.updaterUrl.empty() ? std::string(kUpdaterName) : UrlFileName(o.updaterUrl);
    l.updaterSignature = l.out / (l.updaterName + kSignatureSuffix);
  }
  const fs::path normal = root / kPatchListName;
  const fs::path critical = root / kCriticalPatchListName;
  if (o.lists != PatchLists::CriticalOnly) l.lists.push_back(normal);
  if (o.lists != PatchLists::NormalOnly) l.lists.push_back(critical);
  // The list this run does not write: the critical one for NormalOnly, the normal one for
  // CriticalOnly, none when both are written.
  const std::optional<fs::path> unwritten =
      o.lists == PatchLists::NormalOnly     ? std::optional(critical)
      : o.lists == PatchLists::CriticalOnly ? std::optional(normal)
                                            : std::nullopt;
  if (!o.preload) {
    // An ordinary run reads that unwritten list as `other`, so its files are kept.
    l.other = unwritten;
    return l;
  }
  // A newer pre-load replaces the whole of an older one.
  if (unwritten) l.superseded.push_back(*unwritten);
  // A non-empty `current` marks the layout as a pre-load's; ReadPreviousLists relies on that.
  l.current = {l.out / kPatchListName, l.out / kCriticalPatchListName};
  return l;
}

std::string BaseUrl(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

void CheckOptions(const PublishOptions& o) {
  auto refuse = [](const std::string& message) { throw PublishError(Kind::BadOptions, message); };
  if (o.preset < 0 || o.preset > 9) refuse("the preset must be 0..9");
  if (o.baseUrl.empty()) refuse("a base URL is needed");
  if (const std::string problem = UrlProblem(o.baseUrl); !problem.empty()) {
    refuse("the base URL \"" + o.baseUrl + "\" " + problem);
  }
  // UrlProblem lets '?' and '#' through after the host, so they are refused here.
  if (o.baseUrl.find_first_of("?#") != std::string::npos) {
    refuse("the base URL \"" + o.baseUrl +
           "\" holds a query or fragment, but the lists' names are appended to it");
  }
  for (const std::string& mirror : o.mirrors) {
    if (const std::string problem = UrlProblem(mirror); !problem.empty()) {
      refuse("the mirror URL \"" + mirror + "\" " + problem);
    }
    if (mirror.find_first_of("?#") != std::string::npos) {
      refuse("the mirror URL \"" + mirror +
             "\" holds a query or fragment, but the lists' names are appended to it");
    }
  }
  // Each mirror is checked first, so a bad URL is reported before the count.
  if (o.mirrors.size() > limits::kMaxMirrors) {
    refuse("at most " + std::to_string(limits::kMaxMirrors) +
           " mirrors: the launcher ignores those past them");
  }
  if (!o.updaterUrl.empty()) {
    if (const std::string problem = UrlProblem(o.updaterUrl); !problem.empty()) {
      refuse("the updater URL \"" + o.updaterUrl + "\" " + problem);
    }
  }
  if (o.signingKey && !o.updaterFile.empty() && !o.updaterUrl.empty()) {
    const std::string name = UrlFileName(o.updaterUrl);
    // The signature is written under this name beside the lists, so it may not be empty, hidden or
    // one of the lists' names.
    if (name.empty() || name.starts_with('.') || name == kPatchListName ||
        name == kCriticalPatchListName) {
      refuse("the updater URL \"" + o.updaterUrl +
             "\" ends in no file name its signature could be written under and name");
    }
  }
  // An unset value passes; only a given one must lie in range.
  if (o.parallelDownloads &&
      (*o.parallelDownloads < 1 || *o.parallelDownloads > kMaxParallelDownloads)) {
    refuse("the parallel downloads must be 1.." + std::to_string(kMaxParallelDownloads));
  }
  if (o.version < 0) refuse("the version must not be negative");
  if (o.criticalVersion < 0) refuse("the critical version must not be negative");
  if (o.deltaReleases < 0 || o.deltaReleases > kMaxDeltaReleases) {
    refuse("--delta-releases takes 0.." + std::to_string(kMaxDeltaReleases));
  }
  for (const std::string& dir : o.deltaFrom) {
    std::error_code ec;
    // The error_code form turns an unreadable path into a refusal rather than an exception.
    if (!fs::is_directory(PathOfU8(dir), ec)) refuse("--delta-from " + dir + " is no folder");
  }
}

void CheckFolders(const fs::path& release, const fs::path& out) {
  std::error_code ec;
  if (!fs::is_directory(release, ec)) {
    throw PublishError(Kind::Failed, Quoted(release) + " is not a folder");
  }
  // Canonical paths, so that links and ".." cannot hide one folder inside the other.
  const fs::path r = fs::weakly_canonical(fs::absolute(release, ec), ec).lexically_normal();
  const fs::path o = fs::weakly_canonical(fs::absolute(out, ec), ec).lexically_normal();
  auto refuse = [](const std::string& message) { throw PublishError(Kind::BadOptions, message); };
  if (r == o) refuse("the release folder and the output folder are the same folder, " + Quoted(r));
  if (Inside(o, r)) {
    refuse("the output folder " + Quoted(o) + " lies inside the release folder " + Quoted(r) +
           ": the patch set would be published as part of the release");
  }
  if (Inside(r, o)) {
    refuse("the release folder " + Quoted(r) + " lies inside the output folder " + Quoted(o) +
           ": the web server would serve the release itself");
  }
}

PreviousLists ReadPreviousLists(const Layout& l) {
  std::vector<Listing> written;
  for (const fs::path& path : l.lists) written.push_back(ParseList(ReadText(path)));
  PreviousLists previous =
      CombineLists(written, l.other ? ParseList(ReadText(*l.other)) : Listing());
  // Only a pre-load layout reads the current release; any other run reads an existing pre-load
  // instead.
  if (!l.current.empty()) {
    previous.current = ReadRelease(l.out);
  } else if (std::optional<PublishedRelease> preload = ReadRelease(l.out / kPreloadFolder)) {
    previous.preload = std::move(preload);
  }
  return previous;
}

std::vector<Entry> ScanRelease(const fs::path& release, const fs::path& files) {
  std::vector<Entry> entries;
  std::vector<std::string> refused;
  // An explicit stack of folders instead of recursion; the visiting order does not matter because
  // the entries are sorted at the end.
  std::vector<fs::path> folders = {release};
  while (!folders.empty()) {
    const fs::path folder = folders.back();
    folders.pop_back();
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::error_code statError;
      const fs::path relative = it->path().lexically_relative(release);
      if (it->is_directory(statError)) {
        // Linked folders are not followed: a link back up would never end.
        if (it->is_symlink(statError)) continue;
        // A refused folder is named once, not with every file in it.
        std::string name = GenericU8(relative);
        if (const std::string problem = NameProblem(name); !problem.empty()) {
          refused.push_back(Quoted(it->path()) + ": " + problem);
        } else {
          folders.push_back(it->path());
        }
        continue;
      }
      Entry e;
      e.name = GenericU8(relative);
      // FileProblem turns e.name into its backslash form, which is what the lists and sorting use.
      std::string problem = FileProblem(it->path(), e.name);
      if (problem.empty()) {
        e.size = fs::file_size(it->path(), statError);
        if (statError) problem = "cannot read it: " + statError.message();
      }
      if (!problem.empty()) {
        refused.push_back(Quoted(it->path()) + ": " + problem);
        continue;
      }
      e.source = it->path();
      e.relative = relative;
      e.target = files / WithSuffix(relative, ".lzma");
      entries.push_back(std::move(e));
    }
    // An iteration error ends that folder's loop; the folder is reported and the files read before
    // the error stay listed.
    if (ec) refused.push_back(Quoted(folder) + ": cannot read the folder: " + ec.message());
  }
  if (!refused.empty()) throw RefusedPaths(std::move(refused));
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

std::vector<std::string> CaseCollisions(const std::vector<Entry>& entries) {
  std::map<std::string, std::string> spellings;  // by SameFileKey
  std::set<std::string> collisions;
  for (const Entry& e : entries) {
    // Each folder on the way, spelt with its "\\", then the file itself; a file and a folder
    // collide too.
    std::size_t end = 0;
    do {
      end = e.name.find('\\', end);
      // For "A\\b.txt", the first pass keys "A" with the spelling "A\\", and ++end lets the next
      // search start past the separator; the second pass finds no separator and keys the whole
      // name.
      const std::string key = SameFileKey(std::string_view(e.name).substr(0, end));
      const std::string name = end == std::string::npos ? e.name : e.name.substr(0, ++end);
      const auto [met, added] = spellings.emplace(key, name);
      // Meeting the same spelling again, such as a shared folder, is no collision; a file "a" and
      // a folder "a\\" differ in spelling and collide.
      if (!added && met->second != name) {
        collisions.insert("\"" + met->second + "\" and \"" + name + "\"");
        break;  // a folder's files collide with it; the folder says it
      }
    } while (end != std::string::npos);
  }
  // The set gives each collision once, sorted.
  return {collisions.begin(), collisions.end()};
}

void PlanFile(Entry& e, const Listing& known) {
  // Every early return below leaves the entry to be packed.
  e.pack = true;
  const auto k = known.find(e.name);
  if (k == known.end() || k->second.crc != e.crc || k->second.size != e.size) return;
  // An empty listed sha256 is not compared.
  if (!k->second.sha256.empty() && k->second.sha256 != e.sha256) return;
  if (!e.lzmaSize) return;
  // A .lzma replaced since the list was written is packed again.
  if (k->second.packed && *k->second.packed != *e.lzmaSize) return;
  e.pack = false;
  e.packedSize = *e.lzmaSize;
}

fs::path DeltaTarget(const Entry& e, const std::string& from) {
  const std::string suffix = "." + from + ".zst";
  // replace_extension drops ".lzma", so "b.dat.lzma" with `from` "X" becomes "b.dat.X.zst".
  return WithSuffix(fs::path(e.target).replace_extension(), suffix.c_str());
}

DeltaPlan PlanDelta(const Entry& e, const Reference& old, const Listing& known) {
  // An empty plan when the old version is the new one, or when a delta from that crc was already
  // added, so two sources naming one old version give one delta.
  if ((old.crc == e.crc && old.sha256 == e.sha256) ||
      std::any_of(e.deltas.begin(), e.deltas.end(),
                  [&](const Delta& d) { return d.from == old.crc; })) {
    return {};
  }
  // The packed size stays 0 until the delta is written or a kept one's size is taken.
  DeltaPlan plan{DeltaStep::Make, Delta{old.crc, old.sha256, 0, DeltaTarget(e, old.crc)}};
  // Only an unchanged file keeps what its list says of its deltas.
  const auto k = known.find(e.name);
  if (e.pack || k == known.end()) return plan;
  for (const PatchDelta& l : k->second.deltas) {
    // A missing .zst leaves zstSize empty, which never equals a size, so that delta is made again.
    if (l.from == old.crc && l.sha256 == old.sha256 && old.zstSize == l.packed) {
      plan.step = DeltaStep::KeepListed;
      plan.delta.packed = l.packed;
      break;
    }
  }
  return plan;
}

std::map<std::string, fs::path> ListPublished(const fs::path& files) {
  std::map<std::string, fs::path> published;
  std::error_code ec;
  if (!fs::is_directory(files, ec)) return published;
  for (auto it = fs::recursive_directory_iterator(files, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string rel = GenericU8(it->path().lexically_relative(files));
    if (it->is_directory()) continue;
    // A delta is known by its whole name, a .lzma by its file's.
    if (rel.ends_with(".lzma")) {
      // "a\\b.dat.lzma" is keyed "a\\b.dat", the entry's name; a delta keeps its whole name.
      rel.resize(rel.size() - 5);
    } else if (!rel.ends_with(".zst")) {
      continue;
    }
    std::replace(rel.begin(), rel.end(), '/', '\\');
    published[rel] = it->path();
  }
  return published;
}

std::map<std::string, fs::path> PlanDrops(const std::map<std::string, fs::path>& published,
                                          const std::vector<Entry>& entries, const Listing& other) {
  std::set<std::string> keep;
  for (const Entry& e : entries) {
    // An entry the current release serves keeps no .lzma here, though its deltas and steps are
    // kept.
    if (!e.current) keep.insert(e.name);
    for (const Delta& d : e.deltas) keep.insert(DeltaName(e.name, d.from));
    for (const Delta& s : e.steps) keep.insert(DeltaName(e.name, PatchDelta{s.from, {}, 0, s.to}));
  }
  // The list this run does not write still needs its files and deltas.
  for (const auto& [name, listed] : other) {
    keep.insert(name);
    for (const PatchDelta& d : listed.deltas) keep.insert(DeltaName(name, d.from));
    for (const PatchDelta& s : listed.steps) keep.insert(DeltaName(name, s));
  }
  std::map<std::string, fs::path> stale;
  for (const auto& [name, path] : published) {
    if (keep.count(name) == 0) stale.emplace(name, path);
  }
  return stale;
}

}  // namespace kestrune

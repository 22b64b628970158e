/*
 * Checks a publish run, before anything is packed, against what the output folder holds of earlier
 * publishes. GuardRun reads the folder once with ReadPublished and works out whether a
 * carried-over launcher carries this key's signature. It passes both to FindHazards, and
 * RefuseHazards throws for any hazard whose --allow option was not given. Notices, which never
 * refuse, are then appended. The result is the allowed hazards' reasons followed by the notices,
 * ready to print as warnings.
 */
#include "PublishGuard.h"

#include <algorithm>
#include <system_error>

#include "PatchNames.h"
#include "PublishFiles.h"
#include "ReleaseSigning.h"
#include "xml/XmlDocument.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

// The base URL the settings document at `settings` points at; empty without one.
std::string PreviousBaseUrl(const fs::path& settings) {
  const std::string text = ReadText(settings);
  // Without a readable settings document there is no previous base URL, so Notices skips the base
  // URL comparison.
  if (text.empty()) return {};
  try {
    XmlDocument doc;
    doc.Parse(text);
    std::string url = doc.Root().ChildText("patchlistURL", "");
    const std::string tail = std::string("/") + kPatchListName;
    // Only a URL ending in "/" plus kPatchListName counts. Stripping that tail and passing the
    // rest through BaseUrl makes it comparable with BaseUrl(o.baseUrl) in Notices.
    if (!url.ends_with(tail)) return {};
    url.resize(url.size() - tail.size());
    return BaseUrl(url);
  } catch (const XmlError&) {
    // A settings document that does not parse counts as none, rather than failing the run.
    return {};
  }
}

bool IsFile(const fs::path& path) {
  std::error_code ec;
  // The error_code overload makes an unreadable path count as no file instead of throwing.
  return fs::is_regular_file(path, ec);
}

// A self-update announced that no launcher of this run answers.
std::string NoLauncher(const PublishOptions& o, const Published& p, std::uint64_t serial,
                       bool launcherVouched) {
  // A version of 1 or less announces no self-update, and an --updater file means this run ships a
  // launcher, so neither case is a hazard.
  if (o.version <= 1 || !o.updaterFile.empty()) return {};
  const std::string announced = "Settings.xml announces version " + std::to_string(o.version);
  if (o.signingKey) {
    // A signed run is covered only by a launcher signed with the key, found among the carried-over
    // files.
    if (launcherVouched) return {};
    return announced +
           ", but this run signs no launcher: a launcher built with the key and older than that "
           "refuses the update unless the launcher's signature carries serial " +
           std::to_string(serial) + ", and then patches nothing; give --updater FILE";
  }
  // An unsigned run with no updater URL is covered by a launcher already in the output folder.
  if (o.updaterUrl.empty() && p.launcher) return {};
  const std::string where = o.updaterUrl.empty()
                                ? ", but " + o.outDir + " holds no " + kUpdaterName
                                : ", but this run vouches for no launcher at " + o.updaterUrl;
  return announced + where +
         ": every launcher older than that fails its self-update and patches nothing; give "
         "--updater FILE";
}

}  // namespace

Published ReadPublished(const Layout& l) {
  Published p;
  std::vector<fs::path> signedFiles = l.lists;
  if (l.other) signedFiles.push_back(*l.other);
  signedFiles.push_back(l.settings);
  // A signature file beside any list, the other file or the settings document marks the folder as
  // signed.
  p.signatures = std::any_of(signedFiles.begin(), signedFiles.end(), [](const fs::path& file) {
    return IsFile(WithSuffix(file, kSignatureSuffix));
  });
  p.servedSerial = ServedSerial(l.out);
  p.serialFile = IsFile(l.out / kSerialName);
  p.launcher = IsFile(l.out / kUpdaterName);
  p.baseUrl = PreviousBaseUrl(l.settings);
  return p;
}

std::vector<Hazard> FindHazards(const PublishOptions& o, const Published& p, std::uint64_t serial,
                                bool launcherVouched, const std::vector<Entry>& entries) {
  std::vector<Hazard> hazards;
  // Hazards are collected in this order, which is also the order of the refusal lines.
  if (std::string reason = NoLauncher(o, p, serial, launcherVouched); !reason.empty()) {
    hazards.push_back({std::move(reason), "--allow-no-updater", o.allow.noUpdater});
  }
  if (!o.signingKey && p.signatures) {
    hazards.push_back({o.outDir +
                           " holds a signed release, and this run signs nothing: every launcher "
                           "built with the key refuses what it changes, and then patches "
                           "nothing; give --sign SECRET_FILE",
                       "--allow-unsigned", o.allow.unsignedOverSigned});
  }
  // For example, served serial 7 and a run serial of 5 give this hazard; a serial of 7 or more
  // gives none.
  if (o.signingKey && serial < p.servedSerial) {
    const std::string served = std::to_string(p.servedSerial);
    hazards.push_back({"this run would sign with serial " + std::to_string(serial) +
                           ", below serial " + served +
                           " of the served pts/Settings.xml.minisig: every launcher that took " +
                           served + " refuses it, and then patches nothing; write " + served +
                           " into " + o.outDir + "/" + kSerialName + " first",
                       "--allow-serial-reset", o.allow.serialReset});
  }
  if (const std::vector<std::string> pairs = CaseCollisions(entries); !pairs.empty()) {
    std::string reason =
        "names that differ only in letter case are one file or folder on "
        "Windows, where the launcher cannot install both: ";
    // The pairs are joined with ", " and no separator before the first.
    for (std::size_t i = 0; i < pairs.size(); ++i) reason += (i ? ", " : "") + pairs[i];
    hazards.push_back(
        {reason + "; rename one of each", "--allow-case-collision", o.allow.caseCollision});
  }
  return hazards;
}

std::vector<std::string> RefuseHazards(const std::vector<Hazard>& hazards) {
  std::vector<std::string> refused, allowed;
  for (const Hazard& h : hazards) {
    if (h.allowed) {
      allowed.push_back(h.reason);
    } else {
      refused.push_back(h.reason + " (or " + h.allow + " to publish it all the same)");
    }
  }
  // A single refusal is thrown as its bare reason. Two or more give a header with the count, then
  // each reason on its own indented line.
  if (refused.size() == 1) throw PublishError(PublishError::Kind::Refused, refused.front());
  if (!refused.empty()) {
    std::string message = std::to_string(refused.size()) + " reasons to refuse this run:";
    for (const std::string& r : refused) message += "\n  " + r;
    throw PublishError(PublishError::Kind::Refused, message);
  }
  // The allowed reasons are returned only when nothing was refused.
  return allowed;
}

std::vector<std::string> Notices(const PublishOptions& o, const Published& p, std::uint64_t serial,
                                 const std::vector<Entry>& entries) {
  std::vector<std::string> notices;
  const std::string base = BaseUrl(o.baseUrl);
  // An empty previous URL means no earlier publish to compare with, so there is no notice.
  if (!p.baseUrl.empty() && p.baseUrl != base) {
    notices.push_back("the base URL " + base + " differs from the previous publish's, " +
                      p.baseUrl + ": once Settings.xml is served, every launcher fetches the " +
                      "lists and files from the new one; serve " + o.outDir + " there first");
  }
  for (const std::string& dir : o.deltaFrom) {
    const fs::path folder = PathOfU8(dir);
    // A folder counts as a delta source when at least one entry's relative path is a regular file
    // inside it.
    if (std::none_of(entries.begin(), entries.end(),
                     [&](const Entry& e) { return IsFile(folder / e.relative); })) {
      notices.push_back("--delta-from " + dir +
                        " holds none of the release's files, so no delta comes from it");
    }
  }
  // Serial 1 with neither a serial file nor a served signature leaves nothing to show that the
  // serial did not start over.
  if (o.signingKey && serial == 1 && !p.serialFile && p.servedSerial == 0) {
    notices.push_back("signing with serial 1, since " + o.outDir +
                      " holds no earlier serial: if this key signed releases before, write the "
                      "last serial into " +
                      o.outDir + "/" + kSerialName +
                      " first, or every launcher that took it refuses this one");
  }
  return notices;
}

std::vector<std::string> GuardRun(const PublishOptions& o, const Layout& l, std::uint64_t serial,
                                  const std::vector<CarriedOver>& carried,
                                  const std::vector<Entry>& entries) {
  const Published published = ReadPublished(l);
  const bool launcherVouched = std::any_of(carried.begin(), carried.end(), [&](const auto& c) {
    // The launcher counts as vouched for only when a vouched carried-over file is exactly the
    // output folder's kUpdaterName.
    return c.vouched && c.file == l.out / kUpdaterName;
  });
  // RefuseHazards throws before Notices runs, so a refused run computes no notices.
  std::vector<std::string> warnings =
      RefuseHazards(FindHazards(o, published, serial, launcherVouched, entries));
  const std::vector<std::string> notices = Notices(o, published, serial, entries);
  warnings.insert(warnings.end(), notices.begin(), notices.end());
  return warnings;
}

}  // namespace kestrune

/*
 * Keeps the chain of keys documents in an output folder: each serial N is archived as N.xml with
 * its signature file, and the newest is also copied to the keys path. ReadKeysChain walks every
 * archived document from 1 upward, checking each against its predecessor's roots and its own, then
 * requires the keys path to match the last. WriteKeysDocument signs a new document with the given
 * root keys, checks the same thresholds over the exact bytes, and writes the archive before the
 * newest copy. CheckRunKey tests the key of a run against the newest document's key list and
 * expiry dates, refusing or returning warnings.
 */
#include "KeysFolder.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "PublishFiles.h"
#include "PublishKeys.h"
#include "Publisher.h"
#include "ReleaseSigning.h"
#include "sign/ReleaseStamp.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

// Thirty days in seconds (2,592,000); CheckRunKey warns when the document or the run's signing key
// expires within this span of now.
constexpr std::int64_t kWarnAhead = 30 * 24 * 60 * 60;

// For serial 7 this gives kKeysArchive followed by "/7.xml".
std::string ArchiveName(std::uint64_t serial) {
  return std::string(kKeysArchive) + "/" + std::to_string(serial) + ".xml";
}

// The highest N of the pts/keys/N.xml there; 0 for none.
std::uint64_t HighestArchived(const fs::path& archive) {
  std::uint64_t highest = 0;
  std::error_code ec;
  // A missing or unreadable archive folder sets ec and ends the loop at once, leaving 0.
  for (auto it = fs::directory_iterator(archive, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = U8(it->path().filename());
    // Names with a leading zero are skipped, so "07.xml" and "0.xml" never count and each serial
    // has a single spelling; `last` below points at the ".xml" suffix.
    if (!name.ends_with(".xml") || name.starts_with('0')) continue;
    std::uint64_t serial = 0;
    const char* last = name.data() + name.size() - 4;
    const auto [end, error] = std::from_chars(name.data(), last, serial);
    // Only names made wholly of digits before ".xml" count: "12.xml" gives 12, while "12a.xml"
    // stops at 'a' and ".xml" parses nothing, so both are skipped.
    if (error == std::errc() && end == last) highest = std::max(highest, serial);
  }
  return highest;
}

// `count` of `roots`' signatures against the threshold; `whose` names them in the refusal.
void RequireThreshold(std::size_t count, std::size_t threshold, const std::string& what,
                      const std::string& whose) {
  // A threshold of 0 always passes; 1 signature against a threshold of 2 refuses with "signed by 1
  // of ..., which need 2".
  if (count < threshold) {
    RefuseKeys(what + " is signed by " + std::to_string(count) + " of " + whose + ", which need " +
               std::to_string(threshold) + ": give more of their secret keys with --sign-with");
  }
}

// Refuses unless archived document `serial` parses, names the same serial, and meets the threshold
// of its own roots and, when `previous` is given, of the roots before it, so changing roots needs
// signatures from both the old and the new set.
KeysDocument ReadArchived(const fs::path& outDir, std::uint64_t serial,
                          const std::optional<KeysDocument>& previous) {
  const std::string name = ArchiveName(serial);
  const fs::path file = outDir / PathOfU8(name);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    RefuseKeys(name + " is missing: launchers that walk from an earlier document could not");
  }
  const std::string text = ReadText(file);
  const std::string signatures = ReadText(WithSuffix(file, kSignatureSuffix));
  KeysDocument document;
  // A parse failure is refused again with the archive name in front, so the message says which
  // document in the chain is bad.
  try {
    document = ParseKeysDocument(text);
  } catch (const KeysRefused& error) {
    RefuseKeys(name + ": " + error.what());
  }
  if (document.serial != serial) {
    RefuseKeys(name + " says it is keys document " + std::to_string(document.serial));
  }
  if (previous) {
    RequireThreshold(CountRootSignatures(previous->roots, signatures, text, serial),
                     previous->threshold, name,
                     "the roots of keys document " + std::to_string(previous->serial));
  }
  RequireThreshold(CountRootSignatures(document.roots, signatures, text, serial),
                   document.threshold, name, "its own roots");
  return document;
}

}  // namespace

// Either the newest keys file or the archive folder is enough; symlink_status does not follow
// links, so even a dangling link counts.
bool HoldsKeys(const fs::path& outDir) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(outDir / PathOfU8(kKeysPath), ec)) ||
         fs::exists(fs::symlink_status(outDir / PathOfU8(kKeysArchive), ec));
}

KeysDocument ReadKeysChain(const fs::path& outDir) {
  if (!HoldsKeys(outDir)) {
    RefuseKeys(Quoted(outDir) + " holds no keys document (" + kKeysPath +
               "): keys init makes the first");
  }
  // Serials must run from 1 to the highest without gaps: a missing one is refused by ReadArchived,
  // not skipped.
  const std::uint64_t last = HighestArchived(outDir / PathOfU8(kKeysArchive));
  if (last == 0) RefuseKeys(std::string(kKeysArchive) + "/ holds no keys document N.xml");
  std::optional<KeysDocument> document;
  // Each document is checked against the one before it, so document 1 is checked only by its own
  // roots and trust carries forward to the last.
  for (std::uint64_t serial = 1; serial <= last; ++serial) {
    document = ReadArchived(outDir, serial, document);
  }
  const fs::path newest = outDir / PathOfU8(kKeysPath);
  const fs::path archived = outDir / PathOfU8(ArchiveName(last));
  // Both the newest text and its signatures are compared with the last archived pair; when they
  // differ, the message tells how to copy the archive back over the keys path.
  if (!Holds(newest, ReadText(archived)) ||
      !Holds(WithSuffix(newest, kSignatureSuffix),
             ReadText(WithSuffix(archived, kSignatureSuffix)))) {
    RefuseKeys(std::string(kKeysPath) + " with its signatures is not a copy of " +
               ArchiveName(last) +
               ", the newest keys document (a keys command stopped half way leaves them so: copy " +
               ArchiveName(last) + " and its .minisig over " + kKeysPath + ")");
  }
  return *document;
}

// `previous` is the document being replaced and is absent for the first; `now` goes into the stamp
// each signature carries.
void WriteKeysDocument(const fs::path& outDir, const std::optional<KeysDocument>& previous,
                       const KeysDocument& next, const std::vector<RootSigner>& signers,
                       std::int64_t now) {
  const std::string text = FormatKeysDocument(next);
  // The stamp binds the keys file name, the new serial and `now` into every signature made below.
  const std::string stamp =
      minisign::FormatReleaseStamp({std::string(kKeysFileName), next.serial, now});
  std::string signatures;
  std::vector<std::string> signedBy;
  for (const RootSigner& signer : signers) {
    const std::string line = minisign::PublicKeyLine(signer.key.Public());
    const auto isRoot = [&](const std::vector<std::string>& roots) {
      return std::find(roots.begin(), roots.end(), line) != roots.end();
    };
    // A signer that is a root of neither document is refused outright rather than skipped, since
    // its signature would count toward no threshold.
    if (!isRoot(next.roots) && !(previous && isRoot(previous->roots))) {
      RefuseKeys("--sign-with " + signer.file + " (" + "key id " + KeyIdOf(line) +
                 ") is a root of neither keys document " +
                 (previous ? std::to_string(previous->serial) + " nor " : std::string()) +
                 std::to_string(next.serial) + ": launchers would count its signature for nothing");
    }
    // One signature a root: a key file given twice adds nothing a launcher counts.
    if (std::find(signedBy.begin(), signedBy.end(), line) != signedBy.end()) continue;
    signedBy.push_back(line);
    signatures += minisign::Sign(signer.key, text, stamp, "root signature from kestrune-publish");
  }
  // Counted as launchers count them, over the very bytes about to be written.
  const std::string what = "keys document " + std::to_string(next.serial);
  // Checked before anything is written, so a refusal leaves the folder unchanged; launchers
  // holding the previous document need its roots, new ones need the new roots.
  if (previous) {
    RequireThreshold(CountRootSignatures(previous->roots, signatures, text, next.serial),
                     previous->threshold, what,
                     "the roots of keys document " + std::to_string(previous->serial));
  }
  RequireThreshold(CountRootSignatures(next.roots, signatures, text, next.serial), next.threshold,
                   what, "its own roots");
  // The archive first: a launcher that meets the new pts/keys.xml may walk to it.
  const fs::path archived = outDir / PathOfU8(ArchiveName(next.serial));
  const fs::path newest = outDir / PathOfU8(kKeysPath);
  // Archive before newest: a stop between them leaves the newest copy stale, which ReadKeysChain
  // reports, and never a newest document whose archive is missing.
  WriteIfChanged(archived, text);
  WriteIfChanged(WithSuffix(archived, kSignatureSuffix), signatures);
  WriteIfChanged(newest, text);
  WriteIfChanged(WithSuffix(newest, kSignatureSuffix), signatures);
}

std::vector<std::string> CheckRunKey(const fs::path& outDir, const minisign::PublicKey& key,
                                     std::int64_t now) {
  const fs::path newest = outDir / PathOfU8(kKeysPath);
  std::error_code ec;
  // A folder without a keys document has nothing to check the key against, so there are no
  // refusals and no warnings.
  if (!fs::exists(fs::symlink_status(newest, ec))) return {};
  KeysDocument document;
  try {
    document = ParseKeysDocument(ReadText(newest));
  } catch (const KeysRefused& error) {
    RefuseKeys(std::string(kKeysPath) + ": " + error.what());
  }
  const std::string line = minisign::PublicKeyLine(key);
  const std::string which = "the key this run signs with (key id " + KeyIdOf(line) + ")";
  const std::string serial = std::to_string(document.serial);
  const std::string stranded = ": every launcher built with roots would refuse what it signs";
  const auto listed = std::find_if(document.signingKeys.begin(), document.signingKeys.end(),
                                   [&](const SigningKey& k) { return k.key == line; });
  if (listed == document.signingKeys.end()) {
    RefuseKeys(which + " is no signing key of keys document " + serial + " (" + kKeysPath + ")" +
               stranded + "; list it first with kestrune-publish keys add");
  }
  // A key whose expiry equals `now` already counts as expired.
  if (listed->expires <= now) {
    RefuseKeys(which + " expired on " + FormatKeysDate(listed->expires) + " in keys document " +
               serial + stranded + "; renew it first with kestrune-publish keys renew");
  }
  if (document.expires <= now) {
    RefuseKeys("keys document " + serial + " (" + kKeysPath + ") expired on " +
               FormatKeysDate(document.expires) +
               ": every launcher built with roots refuses it and so all this run signs; renew it "
               "first with kestrune-publish keys renew");
  }
  std::vector<std::string> warnings;
  // Reached only with time left, so this warns from 1 s to 30 days ahead: an expiry 2,592,000 s
  // away warns, one 2,592,001 s away does not.
  if (document.expires - now <= kWarnAhead) {
    warnings.push_back("keys document " + serial + " (" + kKeysPath + ") expires on " +
                       FormatKeysDate(document.expires) +
                       ", and launchers built with roots then refuse it; renew it: "
                       "kestrune-publish keys renew OUT_DIR --sign-with ROOT.key ...");
  }
  // Same window for the signing key; both warnings can be returned together.
  if (listed->expires - now <= kWarnAhead) {
    warnings.push_back(which + " expires on " + FormatKeysDate(listed->expires) +
                       " in keys document " + serial +
                       "; renew it: kestrune-publish keys renew OUT_DIR --signing-key KEY.pub "
                       "--key-expires DATE --sign-with ROOT.key ...");
  }
  return warnings;
}

}  // namespace kestrune

/*
 * Builds the next keys document from the newest one and a requested change, refusing through
 * RefuseKeys, which throws PublishError(Refused), whatever launchers could not use.
 * NextKeysDocument settles the expiries and checks that they lie after today. Apply then edits the
 * roots and signing keys for the action, the serial is bumped, and the signing-key limits are
 * checked. Finally the formatted document goes back through ParseKeysDocument. Helpers compute UTC
 * day starts and the one-year default expiry, read public key files, and render a document for
 * keys show and for the launcher build options.
 */
#include "PublishKeys.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "PublishFiles.h"
#include "Publisher.h"
#include "sign/Minisign.h"

namespace kestrune {

namespace fs = std::filesystem;

void RefuseKeys(const std::string& message) {
  throw PublishError(PublishError::Kind::Refused, message);
}

std::string KeyIdOf(const std::string& line) {
  return minisign::KeyIdHex(minisign::ParsePublicKey(line).keyId);
}

namespace {

// Refuses the same key given twice, naming both files.
void RequireDistinct(const std::vector<NamedKey>& keys, const char* option) {
  // Every pair is compared once (j < i), by key line, so the same key read from two files is
  // caught. The message names the later file first.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (keys[i].line == keys[j].line) {
        RefuseKeys(std::string(option) + " " + keys[i].file + " is the same key as " +
                   keys[j].file);
      }
    }
  }
}

// Refuses a date that launchers would take as past by the time the document is up.
void RequireFuture(std::int64_t expires, std::int64_t now, const std::string& what) {
  // Comparing with the start of today refuses any moment of today. An expiry at 00:00 of the next
  // day passes.
  if (expires <= StartOfDay(now)) {
    RefuseKeys(what + " " + FormatKeysDate(expires) + " is not after today (" +
               FormatKeysDate(now) + ", UTC)");
  }
}

std::vector<SigningKey>::iterator Listed(KeysDocument& document, const NamedKey& key) {
  // Keys are matched by their key line, not by the file they came from.
  return std::find_if(document.signingKeys.begin(), document.signingKeys.end(),
                      [&](const SigningKey& k) { return k.key == key.line; });
}

void SetRoots(KeysDocument& document, const KeysChange& change) {
  RequireDistinct(change.roots, "--root");
  // For example, three roots with --threshold 4 are refused, and so is 0, the value given when
  // --threshold is missing.
  if (change.threshold == 0 || change.threshold > change.roots.size()) {
    RefuseKeys("--threshold " + std::to_string(change.threshold) + " with " +
               std::to_string(change.roots.size()) +
               " roots: give 1 up to the number of roots, which each launcher then needs that many "
               "of to sign its next keys document");
  }
  if (change.roots.size() > kMaxRoots) {
    RefuseKeys(std::to_string(change.roots.size()) + " roots; a launcher reads at most " +
               std::to_string(kMaxRoots));
  }
  // The roots are replaced as a whole, not merged with the previous ones.
  document.roots.clear();
  for (const NamedKey& root : change.roots) document.roots.push_back(root.line);
  document.threshold = change.threshold;
}

void Apply(KeysDocument& document, const KeysChange& change, std::int64_t keyExpires) {
  switch (change.action) {
    case KeysAction::Init:
      SetRoots(document, change);
      RequireDistinct(change.signingKeys, "--signing-key");
      // All signing keys given get the same expiry, keyExpires.
      for (const NamedKey& key : change.signingKeys) {
        document.signingKeys.push_back({key.line, keyExpires});
      }
      break;
    case KeysAction::Add:
      for (const NamedKey& key : change.signingKeys) {
        // A key given twice in one add is refused here too, since its first copy was appended just
        // before.
        if (Listed(document, key) != document.signingKeys.end()) {
          RefuseKeys(key.file + " is a signing key of keys document " +
                     std::to_string(document.serial) + " already (renew changes its expiry)");
        }
        document.signingKeys.push_back({key.line, keyExpires});
      }
      break;
    case KeysAction::Revoke:
      for (const NamedKey& key : change.signingKeys) {
        const auto listed = Listed(document, key);
        if (listed == document.signingKeys.end()) {
          RefuseKeys(key.file + " is no signing key of keys document " +
                     std::to_string(document.serial));
        }
        // This is checked before each erase. Revoking both keys of a two-key document erases the
        // first and then refuses the second.
        if (document.signingKeys.size() == 1) {
          RefuseKeys(key.file + " is the last signing key of keys document " +
                     std::to_string(document.serial) +
                     ": add its successor first (both documents may go up together)");
        }
        document.signingKeys.erase(listed);
      }
      break;
    case KeysAction::RotateRoot:
      // Rotating the roots leaves the signing keys and their expiries as they were.
      SetRoots(document, change);
      break;
    case KeysAction::Renew:
      for (const NamedKey& key : change.signingKeys) {
        const auto listed = Listed(document, key);
        if (listed == document.signingKeys.end()) {
          RefuseKeys(key.file + " is no signing key of keys document " +
                     std::to_string(document.serial) + " (add lists a new one)");
        }
        // Renew only moves expiries; it lists no new key.
        listed->expires = keyExpires;
      }
      break;
    case KeysAction::Show:
      break;
  }
}

}  // namespace

NamedKey ReadPublicKeyFile(const std::string& file) {
  std::error_code ec;
  const fs::path path = PathOfU8(file);
  // The error_code overload turns a missing or unreadable path into this refusal instead of an
  // exception.
  if (!fs::is_regular_file(path, ec)) {
    RefuseKeys("the public key " + Quoted(path) + " is not a readable file");
  }
  try {
    // Stores the line PublicKeyLine gives for the parsed key, and RequireDistinct and Listed
    // compare those lines.
    return {file, minisign::PublicKeyLine(minisign::ParsePublicKey(ReadText(path)))};
  } catch (const minisign::SignatureError& error) {
    RefuseKeys(Quoted(path) + " is not a minisign public key: " + error.what());
  }
}

std::int64_t StartOfDay(std::int64_t now) {
  using namespace std::chrono;
  // floor<days> rounds toward the past. For example, now = 90000 (one day plus an hour) gives
  // 86400.
  return duration_cast<seconds>(floor<days>(sys_seconds(seconds(now))).time_since_epoch()).count();
}

std::int64_t OneYearAfter(std::int64_t now) {
  using namespace std::chrono;
  year_month_day day{floor<days>(sys_seconds(seconds(now)))};
  day += years(1);
  // 29 February has no namesake in the year after.
  if (!day.ok()) day = day.year() / day.month() / last;
  // The result is the start of that day, not the same time of day.
  return duration_cast<seconds>(sys_days(day).time_since_epoch()).count();
}

KeysDocument NextKeysDocument(const std::optional<KeysDocument>& previous, const KeysChange& change,
                              std::int64_t now) {
  // init starts from an empty document; the other actions edit a copy of the previous one.
  KeysDocument next = previous.value_or(KeysDocument{});
  // The document's expiry is set anew on every change, whatever the action.
  next.expires = change.expires.value_or(OneYearAfter(now));
  RequireFuture(next.expires, now, "the document's expiry");
  const std::int64_t keyExpires = change.keyExpires.value_or(OneYearAfter(now));
  // Revoke gives its keys no expiry, and a change with no signing keys sets none, so neither case
  // checks keyExpires.
  if (!change.signingKeys.empty() && change.action != KeysAction::Revoke) {
    RequireFuture(keyExpires, now, "the signing key's expiry");
  }
  // Its refusals name the document the change is made to.
  Apply(next, change, keyExpires);
  // The serial is set after Apply, so the refusals in Apply name the previous document's serial.
  next.serial = previous ? previous->serial + 1 : 1;
  if (next.signingKeys.size() > kMaxSigningKeys) {
    RefuseKeys(std::to_string(next.signingKeys.size()) +
               " signing keys; a launcher reads at most " + std::to_string(kMaxSigningKeys) +
               " (revoke some)");
  }
  // A document whose keys have all expired leaves launchers nothing to take a release from.
  if (std::none_of(next.signingKeys.begin(), next.signingKeys.end(),
                   [&](const SigningKey& k) { return k.expires > StartOfDay(now); })) {
    RefuseKeys("keys document " + std::to_string(next.serial) +
               " would list no signing key that is valid after today: add or renew one");
  }
  // What launchers will read of it, with the same rules.
  try {
    // Formatting and parsing again applies the launchers' own reading rules. Their KeysRefused is
    // turned into the keys commands' refusal below.
    ParseKeysDocument(FormatKeysDocument(next));
  } catch (const KeysRefused& error) {
    RefuseKeys(error.what());
  }
  return next;
}

std::string DescribeKeys(const KeysDocument& d) {
  std::string text = "keys document " + std::to_string(d.serial) + ", expires " +
                     FormatKeysDate(d.expires) + "\nroots (" + std::to_string(d.threshold) +
                     " of " + std::to_string(d.roots.size()) + " sign the next document):\n";
  // Each line shows the key id, then the full key line.
  for (const std::string& root : d.roots) text += "  " + KeyIdOf(root) + "  " + root + "\n";
  text += "signing keys:\n";
  for (const SigningKey& key : d.signingKeys) {
    text += "  " + KeyIdOf(key.key) + "  " + key.key + "  expires " + FormatKeysDate(key.expires) +
            "\n";
  }
  return text;
}

std::string RootBuildOptions(const KeysDocument& document) {
  std::string roots;
  // For example, roots A and B with threshold 1 and serial 3 give "-DKESTRUNE_ROOT_KEYS=A,B
  // -DKESTRUNE_ROOT_THRESHOLD=1 -DKESTRUNE_ROOT_SERIAL=3".
  for (const std::string& root : document.roots) roots += (roots.empty() ? "" : ",") + root;
  return "-DKESTRUNE_ROOT_KEYS=" + roots +
         " -DKESTRUNE_ROOT_THRESHOLD=" + std::to_string(document.threshold) +
         " -DKESTRUNE_ROOT_SERIAL=" + std::to_string(document.serial);
}

}  // namespace kestrune

/*
 * Decides which keys document the launcher accepts as the newest. It starts from the roots it
 * trusts: a kept document's roots if that document reads and is not older than the build's, else
 * the build's roots. It then fetches the newest document. When the trusted roots and the
 * document's own roots do not both sign it, it walks the documents in between, and each accepted
 * one's roots become the trust for the next. Refusals are thrown as KeysRefused. Acceptances, and
 * a kept document that does not read, are written to the diagnostic record.
 */
#include "sign/KeysChain.h"

#include "Limits.h"
#include "record/DiagnosticRecord.h"

namespace kestrune {

namespace {

// The roots a launcher trusts at one step of the walk.
struct Trust {
  std::vector<std::string> roots;
  std::size_t threshold = 1;
  std::uint64_t serial = 0;
  // True only while the roots are the build's. TrustOf clears it, so after one document is
  // accepted on the walk, a later unvouched one ends the walk with a refusal instead of being
  // skipped.
  bool fromBuild = true;
};

Trust TrustOf(const KeysDocument& keys) {
  return {keys.roots, keys.threshold, keys.serial, false};
}

Trust StartingTrust(const BuiltInRoots& builtIn, const std::optional<std::string>& kept) {
  if (kept) {
    try {
      const KeysDocument keys = ParseKeysDocument(*kept);
      // On equal serials the kept document wins: it was accepted before, and its roots are those
      // of that serial.
      if (keys.serial >= builtIn.serial) return TrustOf(keys);
    } catch (const KeysRefused& e) {
      record::Write(record::Kind::Step,
                    std::string("the kept keys document does not read, the build's roots are "
                                "trusted: ") +
                        e.what());
    }
  }
  return {builtIn.roots, builtIn.threshold, builtIn.serial, true};
}

// Whether the trusted roots and the document's own each sign it to their threshold; a change of
// roots thus needs both the old and the new.
bool Vouched(const Trust& trust, const SignedKeys& file, const KeysDocument& keys) {
  return CountRootSignatures(trust.roots, file.signatures, file.document, keys.serial) >=
             trust.threshold &&
         CountRootSignatures(keys.roots, file.signatures, file.document, keys.serial) >=
             keys.threshold;
}

[[noreturn]] void NotVouched(std::uint64_t serial) {
  throw KeysRefused(KeysRefused::Kind::ThresholdNotMet,
                    "keys document " + std::to_string(serial) +
                        " is not signed by enough of the roots that must vouch for it");
}

// Documents trust.serial + 1 .. last - 1, each accepted in turn.
void Walk(Trust& trust, std::uint64_t last, const FetchKeys& fetch) {
  // UpdateKeys only calls this with last at or above trust.serial, so the subtraction cannot wrap.
  // A launcher too many documents behind is refused before anything is fetched.
  if (last - trust.serial > limits::kMaxKeysWalk) {
    throw KeysRefused(KeysRefused::Kind::TooFarBehind,
                      "keys document " + std::to_string(last) + " is more than " +
                          std::to_string(limits::kMaxKeysWalk) + " documents after " +
                          std::to_string(trust.serial));
  }
  // Example: trusting document 3 and served 6 whose roots changed at 5, documents 4 and 5 are
  // fetched. Document 4 is checked against 3's roots and becomes trusted, then 5 against 4's, so 6
  // is next checked against 5's roots. The loop stops before last, which the caller already holds.
  for (std::uint64_t serial = trust.serial + 1; serial < last; ++serial) {
    const SignedKeys file = fetch(serial);
    const KeysDocument keys = ParseKeysDocument(file.document);
    // A document served under another number than the one asked for is refused rather than trusted
    // in its place.
    if (keys.serial != serial) {
      throw KeysRefused(
          KeysRefused::Kind::Malformed,
          "keys document " + std::to_string(serial) + " says it is " + std::to_string(keys.serial));
    }
    if (Vouched(trust, file, keys)) {
      trust = TrustOf(keys);
      record::Write(record::Kind::Check,
                    "keys document " + std::to_string(serial) + " accepted on the way");
    } else if (!trust.fromBuild) {
      NotVouched(serial);
    }
  }
}

}  // namespace

AcceptedKeys UpdateKeys(const BuiltInRoots& builtIn, const std::optional<std::string>& kept,
                        const FetchKeys& fetch, std::int64_t now) {
  Trust trust = StartingTrust(builtIn, kept);
  // Serial 0 asks for the newest. Its bytes are kept alongside the parse, so the checks below run
  // against the same document that is returned.
  AcceptedKeys newest{fetch(0), {}};
  newest.keys = ParseKeysDocument(newest.file.document);
  // This check comes before the walk, which relies on the newest serial not being below
  // trust.serial.
  if (newest.keys.serial < trust.serial) {
    throw KeysRefused(KeysRefused::Kind::Rollback,
                      "keys document " + std::to_string(newest.keys.serial) +
                          " is older than the accepted " + std::to_string(trust.serial));
  }
  // The newest is tried against the current trust first. Only when that fails are the documents in
  // between fetched, and the newest is checked again against the roots the walk ended with.
  if (!Vouched(trust, newest.file, newest.keys)) {
    Walk(trust, newest.keys.serial, fetch);
    if (!Vouched(trust, newest.file, newest.keys)) NotVouched(newest.keys.serial);
  }
  // Only the newest document's expiry is checked, and only after it is vouched for. An expiry
  // equal to now already counts as expired.
  if (newest.keys.expires <= now) {
    throw KeysRefused(KeysRefused::Kind::Expired,
                      "keys document " + std::to_string(newest.keys.serial) + " expired on " +
                          FormatKeysDate(newest.keys.expires));
  }
  record::Write(record::Kind::Check,
                "keys document " + std::to_string(newest.keys.serial) + " accepted, " +
                    std::to_string(newest.keys.signingKeys.size()) + " signing keys");
  return newest;
}

}  // namespace kestrune

// Keys documents: what reads as one, which roots vouch for it, and how a launcher walks from the
// document it kept (or its build's roots) to the newest one, with keys made in this process.

#include "sign/KeysDocument.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sign/KeysChain.h"
#include "sign/Minisign.h"
#include "sign/ReleaseStamp.h"
#include "sign/SignedRelease.h"

namespace kestrune {
namespace {

using Kind = KeysRefused::Kind;

// The clock the chain tests pass to UpdateKeys. The date test shows it is the start of a day. A
// document built with the default expiry is a year past it, and one built with `expires = kNow` is
// refused as expired.
constexpr std::int64_t kNow = 1830211200;  // 2027-12-31
// 365 days of 86400 seconds, which is 31,536,000 seconds after kNow.
constexpr std::int64_t kLater = kNow + 365 * 86400;

// Each instance generates a fresh minisign key pair as it is built. Members are initialised in
// declaration order, so `secret` exists before `line` reads its public half.
struct Keys {
  minisign::SecretKey secret = minisign::GenerateKey();
  std::string line = minisign::PublicKeyLine(secret.Public());
};

// Five roots and two signing keys shared by the cases.
const std::vector<Keys>& Roots() {
  // A function-local static, so the five roots are generated once per process and every case
  // shares them. `at` throws for an index past 4.
  static const std::vector<Keys> roots(5);
  return roots;
}
const Keys& Signer(std::size_t i) {
  // Generated once like the roots. Only Signer(0) is ever listed in a document, so Signer(1)
  // serves as the key no document trusts.
  static const std::vector<Keys> signers(2);
  return signers.at(i);
}

// Lists the roots named by index and a single signing key, Signer(0), valid until kLater. For
// example, Document(2, {2, 3}, 2) lists roots 2 and 3 and needs both of them.
KeysDocument Document(std::uint64_t serial, std::vector<std::size_t> roots, std::size_t threshold,
                      std::int64_t expires = kLater) {
  KeysDocument document;
  document.serial = serial;
  document.expires = expires;
  document.threshold = threshold;
  for (std::size_t root : roots) document.roots.push_back(Roots().at(root).line);
  document.signingKeys = {{Signer(0).line, kLater}};
  return document;
}

// The document's bytes and a signature by each root in `signers`, stamped for `stampSerial`
// (the document's own serial when 0).
SignedKeys Signed(const KeysDocument& document, std::vector<std::size_t> signers,
                  std::uint64_t stampSerial = 0) {
  // The signatures start empty, and each root's signature is appended to them.
  SignedKeys file{FormatKeysDocument(document), {}};
  // The stamp names the file and the serial, with a fixed time value. Passing a stampSerial that
  // is not the document's gives signatures that are valid but stamped for another serial.
  const std::string stamp = minisign::FormatReleaseStamp(
      {"keys.xml", stampSerial != 0 ? stampSerial : document.serial, 1800000000});
  // Naming a root twice appends two signatures by that root. The counting test expects them to
  // count once.
  for (std::size_t signer : signers) {
    file.signatures += minisign::Sign(Roots().at(signer).secret, file.document, stamp);
  }
  return file;
}

// Dates are whole UTC days, counted in seconds since the epoch. A leap day parses only in a leap
// year.
TEST(KeysDocumentTest, DatesAreDaysOfTheUtcCalendar) {
  EXPECT_EQ(ParseKeysDate("1970-01-01"), 0);
  EXPECT_EQ(ParseKeysDate("2000-02-29"), 951782400);
  EXPECT_EQ(ParseKeysDate("2027-12-31"), 1830211200);
  // 86399 seconds is the last second of that day, so formatting drops the time of day.
  EXPECT_EQ(FormatKeysDate(1830211200 + 86399), "2027-12-31");
  // Each string either breaks the exact four-digit-year, two-digit month and day shape, or names
  // no real day.
  for (const char* bad :
       {"2027-02-29", "2027-13-01", "2027-1-01", "27-12-31", "2027/12/31", "2027-12-31Z", "",
        "+027-12-31", "2027-12-3-", "2-27-12-31", "2027-1--31", "2027+12-31"}) {
    EXPECT_THROW(ParseKeysDate(bad), std::invalid_argument) << bad;
  }
}

TEST(KeysDocumentTest, ADocumentReadsBackAsWrittenByHand) {
  // Mixes CRLF and LF line ends after an XML declaration, and the reader must take both.
  const std::string text =
      "<?xml version=\"1.0\"?>\r\n<keys serial=\"7\" expires=\"2027-12-31\" "
      "threshold=\"2\">\r\n  <root key=\"" +
      Roots()[0].line + "\"/>\n  <root key=\"" + Roots()[1].line + "\"/>\n  <signingKey key=\"" +
      Signer(0).line + "\" expires=\"2000-02-29\"/>\n</keys>\n";
  const KeysDocument document = ParseKeysDocument(text);
  EXPECT_EQ(document.serial, 7u);
  EXPECT_EQ(document.expires, 1830211200);
  EXPECT_EQ(document.threshold, 2u);
  EXPECT_EQ(document.roots, (std::vector<std::string>{Roots()[0].line, Roots()[1].line}));
  ASSERT_EQ(document.signingKeys.size(), 1u);
  EXPECT_EQ(document.signingKeys[0].key, Signer(0).line);
  // A signing key whose expiry comes before the document's own is read as written, not refused.
  EXPECT_EQ(document.signingKeys[0].expires, 951782400);
  // Formatting is stable: what was parsed back from formatted text formats to the same text.
  EXPECT_EQ(FormatKeysDocument(ParseKeysDocument(FormatKeysDocument(document))),
            FormatKeysDocument(document));
}

// Every case breaks exactly one rule. Each must throw KeysRefused of kind Malformed, with a
// message that names the keys document.
TEST(KeysDocumentTest, WhatBreaksItsOwnRulesIsRefused) {
  const std::string r0 = "<root key=\"" + Roots()[0].line + "\"/>";
  const std::string r1 = "<root key=\"" + Roots()[1].line + "\"/>";
  const std::string s0 = "<signingKey key=\"" + Signer(0).line + "\" expires=\"2028-01-01\"/>";
  const auto keys = [](const std::string& attributes, const std::string& body) {
    return "<keys " + attributes + ">" + body + "</keys>";
  };
  const std::string good = "serial=\"1\" expires=\"2028-01-01\" threshold=\"1\"";
  std::string manyRoots;
  // Seventeen freshly generated roots, one more than the sixteen a document may list.
  for (int i = 0; i < 17; ++i) {
    manyRoots +=
        "<root key=\"" + minisign::PublicKeyLine(minisign::GenerateKey().Public()) + "\"/>";
  }
  // The map orders the cases by name, so each name must be unique or a case silently disappears.
  const std::map<std::string, std::string> cases = {
      {"not XML", "keys"},
      {"another root element", "<settings serial=\"1\"/>"},
      {"serial 0", keys("serial=\"0\" expires=\"2028-01-01\" threshold=\"1\"", r0 + s0)},
      {"serial not a number", keys("serial=\"1x\" expires=\"2028-01-01\" threshold=\"1\"", r0)},
      {"serial past 64 bits",
       keys("serial=\"18446744073709551616\" expires=\"2028-01-01\" threshold=\"1\"", r0)},
      {"no expiry", keys("serial=\"1\" threshold=\"1\"", r0 + s0)},
      {"expiry not a day", keys("serial=\"1\" expires=\"2028-02-30\" threshold=\"1\"", r0)},
      {"threshold 0", keys("serial=\"1\" expires=\"2028-01-01\" threshold=\"0\"", r0 + s0)},
      {"threshold above the roots",
       keys("serial=\"1\" expires=\"2028-01-01\" threshold=\"3\"", r0 + r1 + s0)},
      {"no roots", keys(good, s0)},
      {"a root listed twice", keys(good, r0 + r0 + s0)},
      {"a signing key listed twice", keys(good, r0 + s0 + s0)},
      {"a key that is not a key", keys(good, "<root key=\"RWQnot-a-key\"/>" + s0)},
      {"a signing key without expiry",
       keys(good, r0 + "<signingKey key=\"" + Signer(0).line + "\"/>")},
      {"more than 16 roots", keys(good, manyRoots + s0)},
  };
  for (const auto& [name, text] : cases) {
    try {
      ParseKeysDocument(text);
      // Reaching this line means the text was read, so the case failed.
      ADD_FAILURE() << name << ": read";
    } catch (const KeysRefused& e) {
      EXPECT_EQ(e.kind(), Kind::Malformed) << name;
      EXPECT_TRUE(std::string(e.what()).starts_with("the keys document: ")) << e.what();
    }
  }
}

// CountRootSignatures counts the distinct listed roots that signed these exact bytes with a stamp
// for the given serial.
TEST(KeysDocumentTest, EachRootCountsOnceAndOnlyForThisDocumentsStamp) {
  const KeysDocument document = Document(4, {0, 1, 2}, 2);
  const std::vector<std::string> roots = document.roots;
  struct Case {
    const char* name;
    SignedKeys file;
    std::size_t expected;
  };
  // Root 0 signed twice, which is counted as 1.
  SignedKeys twice = Signed(document, {0, 0});
  SignedKeys otherBytes = Signed(document, {0, 1});
  // One added space changes the bytes, so neither signature holds and the count is 0.
  otherBytes.document += " ";
  SignedKeys withJunk = Signed(document, {1});
  // Lines that do not read as a signature are skipped, and root 1's signature after them still
  // counts.
  withJunk.signatures = "junk\nuntrusted comment: x\nnot base64\n" + withJunk.signatures;
  const std::vector<Case> cases = {
      {"two of three", Signed(document, {0, 2}), 2},
      {"one root twice", twice, 1},
      {"a key that is no root", Signed(document, {3, 4}), 0},
      {"the stamp of another serial", Signed(document, {0, 1}, 3), 0},
      {"over other bytes", otherBytes, 0},
      {"a malformed signature before a good one", withJunk, 1},
      {"no signatures", {FormatKeysDocument(document), ""}, 0},
  };
  for (const Case& c : cases) {
    // The 4 is the serial each signature's stamp must name. The case stamped for serial 3
    // therefore counts 0.
    EXPECT_EQ(CountRootSignatures(roots, c.file.signatures, c.file.document, 4), c.expected)
        << c.name;
  }
  // A root listed twice is one; one that does not read takes nothing from those after it.
  const SignedKeys both = Signed(document, {0, 1});
  // Root 1 signed but is not listed, and root 0 listed twice counts once, giving 1.
  EXPECT_EQ(CountRootSignatures({roots[0], roots[0]}, both.signatures, both.document, 4), 1u);
  // An unreadable root entry is passed over, and roots 0 and 1 still count 2.
  EXPECT_EQ(
      CountRootSignatures({"RWQnot-a-key", roots[0], roots[1]}, both.signatures, both.document, 4),
      2u);
}

// A server of keys documents by serial (0: the newest), counting what was fetched.
struct Server {
  // Serial 0 stands for the newest. `at` throws for a serial that is not stored.
  std::map<std::uint64_t, SignedKeys> files;
  // The serials in the order they were asked for. The chain tests compare this list exactly.
  std::vector<std::uint64_t> fetched;
  FetchKeys Fetch() {
    // The lambda captures `this`, so the Server must outlive the FetchKeys it returns.
    return [this](std::uint64_t serial) {
      fetched.push_back(serial);
      return files.at(serial);
    };
  }
};

// `serial` is the document serial the build carries, with 0 when the build names none.
BuiltInRoots Built(std::vector<std::size_t> roots, std::size_t threshold,
                   std::uint64_t serial = 0) {
  BuiltInRoots built;
  for (std::size_t root : roots) built.roots.push_back(Roots().at(root).line);
  built.threshold = threshold;
  built.serial = serial;
  return built;
}

// Roots {0,1,2} (2 of 3) until document 2, which moves to {2,3} (2 of 2), and document 3, which
// moves to {3,4} (1 of 2); document 4 keeps those.
Server RotatedTwice() {
  // Document 2 is signed by old roots 0 and 1, two of three, and by new roots 2 and 3, two of two.
  // Document 3 is signed by 2 and 3 of the old set and by 3 and 4 of the new one. Document 4 needs
  // only root 4.
  Server server;
  server.files[1] = Signed(Document(1, {0, 1, 2}, 2), {0, 1});
  server.files[2] = Signed(Document(2, {2, 3}, 2), {0, 1, 2, 3});
  server.files[3] = Signed(Document(3, {3, 4}, 1), {2, 3, 4});
  server.files[4] = Signed(Document(4, {3, 4}, 1), {4});
  // Fetching serial 0 returns document 4.
  server.files[0] = server.files[4];
  return server;
}

// Every case must end at document 4. For example, with document 1 kept, the walk fetches the
// newest first, then 2 and 3, and never fetches 4 again.
TEST(KeysChainTest, ALauncherAcceptsTheNewestDocumentItsRootsVouchFor) {
  struct Case {
    const char* name;
    BuiltInRoots built;
    std::optional<std::uint64_t> kept;  // the document of RotatedTwice the launcher kept
    std::vector<std::uint64_t> fetched;
  };
  const std::vector<Case> cases = {
      {"kept the newest", {}, 4, {0}},
      {"missed both rotations", {}, 1, {0, 2, 3}},
      {"missed the second rotation", {}, 2, {0, 3}},
      {"first start, built with the first roots", Built({0, 1, 2}, 2), std::nullopt, {0, 1, 2, 3}},
      {"first start, built with the newest roots", Built({3, 4}, 1), std::nullopt, {0}},
      // Document 1 is no one's to vouch for with these roots: it is passed over.
      {"first start, built with document 2's roots", Built({2, 3}, 2), std::nullopt, {0, 1, 2, 3}},
      {"first start, built with document 2's roots and serial",
       Built({2, 3}, 2, 2),
       std::nullopt,
       {0, 3}},
      {"kept a document older than the build's", Built({2, 3}, 2, 2), 1, {0, 3}},
  };
  for (const Case& c : cases) {
    Server server = RotatedTwice();
    std::optional<std::string> kept;
    if (c.kept) kept = server.files.at(*c.kept).document;
    // The kept document is passed as its raw text, and each case works on its own fresh server.
    const AcceptedKeys accepted = UpdateKeys(c.built, kept, server.Fetch(), kNow);
    EXPECT_EQ(accepted.keys.serial, 4u) << c.name;
    EXPECT_EQ(accepted.file.document, server.files[4].document) << c.name;
    EXPECT_EQ(server.fetched, c.fetched) << c.name;
  }
}

// Each case changes one file of a fresh chain. The build trusts roots 0, 1 and 2, with 2 needed,
// unless a case sets builtSerial.
TEST(KeysChainTest, WhatNoLauncherMayAcceptIsRefused) {
  struct Case {
    const char* name;
    std::function<void(Server&)> change;
    std::optional<std::uint64_t> kept;
    Kind expected;
    std::uint64_t builtSerial = 0;
  };
  const std::vector<Case> cases = {
      {"signed by one root of a 2 of 3",
       [](Server& s) {
         // Only root 0 signed, one short of the two needed.
         s.files[0] = Signed(Document(1, {0, 1, 2}, 2), {0});
       },
       std::nullopt, Kind::ThresholdNotMet},
      {"a rotation the old roots did not sign",
       [](Server& s) {
         // Of the old roots {0, 1, 2}, only root 2 signed, one short of two.
         s.files[2] = Signed(Document(2, {2, 3}, 2), {2, 3});
       },
       1, Kind::ThresholdNotMet},
      {"a rotation its new roots did not sign",
       [](Server& s) {
         // Document 3 needs 2 of {3, 4}, but only root 3 signed. The old roots {2, 3} are
         // satisfied, so the new threshold is what fails.
         s.files[3] = Signed(Document(3, {3, 4}, 2), {2, 3});
       },
       2, Kind::ThresholdNotMet},
      {"an older document than the build's (a replay to a launcher that kept none)",
       [](Server& s) { s.files[0] = s.files[2]; }, std::nullopt, Kind::Rollback, 3},
      {"an older document than the one kept (a replay)", [](Server& s) { s.files[0] = s.files[2]; },
       3, Kind::Rollback},
      {"the newest has expired",
       [](Server& s) {
         // An expiry equal to kNow already counts as expired.
         s.files[0] = Signed(Document(4, {3, 4}, 1, kNow), {3});
       },
       3, Kind::Expired},
      {"a document on the way that says another serial", [](Server& s) { s.files[2] = s.files[3]; },
       1, Kind::Malformed},
      {"more documents to walk than any launcher is asked to",
       [](Server& s) {
         // Serial 5000 is refused before walking, as the fetch limit below confirms for every
         // case.
         s.files[0] = Signed(Document(5000, {3, 4}, 2), {3, 4});
       },
       1, Kind::TooFarBehind},
  };
  for (const Case& c : cases) {
    Server server = RotatedTwice();
    c.change(server);
    std::optional<std::string> kept;
    // The kept text comes from an unchanged chain, so a case's change never alters it.
    if (c.kept) kept = RotatedTwice().files.at(*c.kept).document;
    try {
      UpdateKeys(Built({0, 1, 2}, 2, c.builtSerial), kept, server.Fetch(), kNow);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const KeysRefused& e) {
      EXPECT_EQ(e.kind(), c.expected) << c.name << ": " << e.what();
    }
    // No refusal fetches more than four documents.
    EXPECT_LE(server.fetched.size(), 4u) << c.name;
  }
}

// `<keys/>` fails to parse, so the walk starts from the build's roots and fetches 0, 1, 2 and 3.
TEST(KeysChainTest, AKeptDocumentThatDoesNotReadLeavesTheBuildsRoots) {
  Server server = RotatedTwice();
  const AcceptedKeys accepted =
      UpdateKeys(Built({0, 1, 2}, 2), std::string("<keys/>"), server.Fetch(), kNow);
  EXPECT_EQ(accepted.keys.serial, 4u);
  EXPECT_EQ(server.fetched, (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST(TrustedKeysTest, OnlyATrustedKeyBeforeItsExpirySigns) {
  const std::string data = "<settings/>";
  const auto signature = [&](std::size_t signer) {
    // The stamp's file name must match the name given to VerifyRelease, and its serial, 9, is what
    // a verified release returns.
    return minisign::Sign(Signer(signer).secret, data, "file:Settings.xml serial:9 time:1");
  };
  const TrustedKeys keys(std::vector<SigningKey>{{Signer(0).line, kLater}});
  EXPECT_EQ(VerifyRelease(keys, signature(0), data, "Settings.xml").serial, 9u);

  struct Case {
    const char* name;
    TrustedKeys keys;
    std::size_t signer;
    ReleaseRefused::Kind expected;
  };
  const std::vector<Case> cases = {
      {"a key the document does not list", keys, 1, ReleaseRefused::Kind::BadSignature},
      {"a key past its expiry", TrustedKeys(std::vector<SigningKey>{{Signer(0).line, 1000}}), 0,
       ReleaseRefused::Kind::KeyExpired},
      {"a key a document says expired on 1970-01-01",
       TrustedKeys(std::vector<SigningKey>{{Signer(0).line, ParseKeysDate("1970-01-01")}}), 0,
       ReleaseRefused::Kind::KeyExpired},
      {"no keys yet", TrustedKeys{}, 0, ReleaseRefused::Kind::BadSignature},
      {"a build's key line that does not read", TrustedKeys(std::string("RWQnot-a-key")), 0,
       ReleaseRefused::Kind::BadKey},
  };
  for (const Case& c : cases) {
    try {
      VerifyRelease(c.keys, signature(c.signer), data, "Settings.xml");
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ReleaseRefused& e) {
      EXPECT_EQ(e.kind(), c.expected) << c.name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace kestrune

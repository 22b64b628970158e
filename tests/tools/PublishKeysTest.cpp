// kestrune-publish keys: the documents the real tool writes into an output folder, what it
// refuses, signatures checked by the real minisign, and the launcher's own acceptance of the
// chain it leaves.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestSupport.h"
#include "sign/KeysChain.h"
#include "sign/KeysDocument.h"
#include "sign/Minisign.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

// Seconds since the Unix epoch on the system clock, the unit in which the keys documents' expiries
// and UpdateKeys take time.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The date `days` from today, UTC.
std::string Day(int days) {
  // 86400LL makes the product 64-bit before the addition; Day(0) is today, Day(-1) is yesterday,
  // and Day(90) lies 7,776,000 seconds ahead of Now().
  return FormatKeysDate(Now() + days * 86400LL);
}

// Every folder and file below `root`, files with their bytes; empty when there is no `root`.
std::map<std::string, std::string> Contents(const fs::path& root) {
  std::map<std::string, std::string> contents;
  // A case whose command left no output folder then compares two empty maps.
  if (!fs::exists(root)) return contents;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Folders count as "<folder>", so a refused command that made only an empty folder still shows
    // as a change.
    contents[e.path().lexically_relative(root).generic_string()] =
        e.is_regular_file() ? ReadFile(e.path().string()) : "<folder>";
  }
  return contents;
}

// Each test gets its own scratch folder holding eight key pairs; the tests write the output folder
// below it and remove it between cases.
class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // r1 to r5 serve as roots and on1 and on2 as signing keys; stray never enters any document and
    // signs only the last run, made without keys documents.
    for (const char* name : {"r1", "r2", "r3", "r4", "r5", "on1", "on2", "stray"}) {
      const test::ChildResult made =
          Run({"keygen", "--unencrypted", pub(name), tmp.file(std::string(name) + ".key")});
      // ASSERT returns from SetUp at the first keygen that fails, and gtest then skips the test
      // body.
      ASSERT_EQ(made.exitCode, 0) << made.err;
    }
  }

  std::string pub(const std::string& name) const { return tmp.file(name + ".pub"); }
  std::string key(const std::string& name) const { return tmp.file(name + ".key"); }
  fs::path out() const { return tmp.path() / "out"; }
  std::string o() const { return out().string(); }

  // The key line of a ".pub" file, as its second line gives it.
  std::string Line(const std::string& name) const {
    const std::string text = ReadFile(pub(name));
    // npos + 1 wraps to 0, so text without a newline yields its first line; a second line without
    // a newline runs to the end, because substr clamps the length.
    const std::size_t start = text.find('\n') + 1;
    return text.substr(start, text.find('\n', start) - start);
  }

  test::ChildResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), KESTRUNE_PUBLISH);
    // The tool runs in the scratch folder, with KESTRUNE_SIGN_PASSPHRASE mapped to no value.
    return test::RunChild(args, tmp.path(), {{"KESTRUNE_SIGN_PASSPHRASE", std::nullopt}},
                          tmp.path());
  }

  // `keys ACTION o() ...`, with "--sign-with" before each of `signers`.
  test::ChildResult Keys(const std::string& action, std::vector<std::string> args,
                         const std::vector<std::string>& signers) {
    // The command line becomes keys ACTION OUT, then the action's arguments, then one --sign-with
    // pair per signer in the given order, with duplicates kept.
    args.insert(args.begin(), {"keys", action, o()});
    for (const std::string& s : signers) args.insert(args.end(), {"--sign-with", key(s)});
    return Run(args);
  }

  void MustKeys(const std::string& action, const std::vector<std::string>& args,
                const std::vector<std::string>& signers) {
    // A failed ASSERT here returns from MustKeys alone; the calling test goes on, and its later
    // expectations report on whatever the output folder then holds.
    const test::ChildResult r = Keys(action, args, signers);
    ASSERT_EQ(r.exitCode, 0) << action << ": " << r.err;
  }

  // Document 1: roots r1 r2 r3, two of them to sign, and the online key on1.
  void Init() {
    // Three roots with a threshold of 2: r1 and r2 sign, which is 2 of 3, so the first document
    // meets its own roots.
    MustKeys("init",
             {"--root", pub("r1"), "--root", pub("r2"), "--root", pub("r3"), "--threshold", "2",
              "--signing-key", pub("on1")},
             {"r1", "r2"});
  }

  // pts/keys.xml is the newest document; the table test checks that it is a byte copy of the
  // highest archived one.
  KeysDocument Newest() const { return ParseKeysDocument(ReadFile(o() + "/pts/keys.xml")); }

  std::set<std::string> SigningLines(const KeysDocument& d) const {
    // A set, so the comparison ignores the order in which the document lists its keys.
    std::set<std::string> lines;
    for (const SigningKey& k : d.signingKeys) lines.insert(k.key);
    return lines;
  }

  // The chain every launcher built with document 1's roots must follow: init, add, revoke,
  // a rotation to r2 r3 r4, and one to r4 r5 with a threshold of 1. The signers of each (r1,
  // given twice for document 2, signs it once).
  std::map<std::uint64_t, std::vector<std::string>> MakeChain() {
    Init();
    // The duplicate r1 yields two signatures, from r1 and r3, which is what the returned map
    // records for document 2.
    MustKeys("add", {"--signing-key", pub("on2")}, {"r1", "r3", "r1"});
    MustKeys("revoke", {"--signing-key", pub("on1")}, {"r2", "r3"});
    // Document 4 meets both root sets: r1 and r2 are 2 of the old r1 r2 r3, and r2 and r4 are 2 of
    // the new r2 r3 r4.
    MustKeys("rotate-root",
             {"--root", pub("r2"), "--root", pub("r3"), "--root", pub("r4"), "--threshold", "2"},
             {"r1", "r2", "r4"});
    // For document 5, r3 and r4 are 2 of the old r2 r3 r4, and r4 alone meets the new threshold of
    // 1 over r4 r5.
    MustKeys("rotate-root", {"--root", pub("r4"), "--root", pub("r5"), "--threshold", "1"},
             {"r3", "r4"});
    return {{1, {"r1", "r2"}},
            {2, {"r1", "r3"}},
            {3, {"r2", "r3"}},
            {4, {"r1", "r2", "r4"}},
            {5, {"r3", "r4"}}};
  }

  test::TempDir tmp;
};

// Each case starts from a removed output folder, runs its prepare step, then runs one keys
// command. A refusal must leave the folder exactly as it was; a success must leave the expected
// newest document, equal to its archived copy.
TEST_F(KeysTest, EachCommandWritesTheNextDocumentOrRefusesWritingNothing) {
  // Documents 1 and 2, listing on1 and on2.
  const auto chain = [&] {
    Init();
    MustKeys("add", {"--signing-key", pub("on2")}, {"r1", "r2"});
  };
  const auto replaceSignatures = [&](const std::string& signatures) {
    // Both files get the same text, so pts/keys.xml stays a copy of pts/keys/2.xml and only the
    // count of signatures departs from a valid chain.
    WriteFile(o() + "/pts/keys/2.xml.minisig", signatures);
    WriteFile(o() + "/pts/keys.xml.minisig", signatures);
  };
  struct Case {
    const char* what;
    std::function<void()> prepare;  // empty: an empty output folder
    std::string action;
    std::vector<std::string> args;
    std::vector<std::string> signers;
    // Refusals of the chain or the keys exit with 1, malformed command lines (a bad date, a
    // foreign option, no signer) exit with 2, and success exits with 0.
    int exitCode;
    std::string expect;  // in the standard error, or for 0 the standard output
    // For 0: the newest document's serial and signing keys after the run.
    std::uint64_t serial = 0;
    std::set<std::string> signing = {};
  };
  // The first six cases succeed: init prints the build definitions for document 1's roots,
  // threshold and serial, and show writes nothing but reports document 2. The successful
  // rotate-root is signed by r1 r3 r4: r1 and r3 are 2 of the old r1 r2 r3, and r3 and r4 are both
  // of the new r3 r4. With only r1 and r3 signing, the new roots get 1 of 2.
  const std::vector<Case> cases = {
      {"init",
       {},
       "init",
       {"--root", pub("r1"), "--root", pub("r2"), "--root", pub("r3"), "--threshold", "2",
        "--signing-key", pub("on1"), "--expires", Day(90), "--key-expires", Day(60)},
       {"r1", "r2"},
       0,
       "-DKESTRUNE_ROOT_KEYS=" + Line("r1") + "," + Line("r2") + "," + Line("r3") +
           " -DKESTRUNE_ROOT_THRESHOLD=2 -DKESTRUNE_ROOT_SERIAL=1\n",
       1,
       {Line("on1")}},
      {"add",
       [&] { Init(); },
       "add",
       {"--signing-key", pub("on2")},
       {"r2", "r3"},
       0,
       "",
       2,
       {Line("on1"), Line("on2")}},
      {"revoke",
       chain,
       "revoke",
       {"--signing-key", pub("on1")},
       {"r1", "r3"},
       0,
       "",
       3,
       {Line("on2")}},
      {"rotate-root, signed by two old and two new roots",
       [&] { Init(); },
       "rotate-root",
       {"--root", pub("r3"), "--root", pub("r4"), "--threshold", "2"},
       {"r1", "r3", "r4"},
       0,
       "",
       2,
       {Line("on1")}},
      {"renew",
       [&] { Init(); },
       "renew",
       {"--expires", Day(400), "--signing-key", pub("on1"), "--key-expires", Day(300)},
       {"r1", "r3"},
       0,
       "",
       2,
       {Line("on1")}},
      {"show",
       chain,
       "show",
       {},
       {},
       0,
       "keys document 2, expires ",
       2,
       {Line("on1"), Line("on2")}},

      {"too few of the previous document's roots",
       [&] { Init(); },
       "add",
       {"--signing-key", pub("on2")},
       {"r1"},
       1,
       "keys document 2 is signed by 1 of the roots of keys document 1, which need 2"},
      {"too few of the new roots",
       [&] { Init(); },
       "rotate-root",
       {"--root", pub("r3"), "--root", pub("r4"), "--threshold", "2"},
       {"r1", "r3"},
       1,
       "keys document 2 is signed by 1 of its own roots, which need 2"},
      {"init signed by too few roots",
       {},
       "init",
       {"--root", pub("r1"), "--root", pub("r2"), "--threshold", "2", "--signing-key", pub("on1")},
       {"r1"},
       1,
       "keys document 1 is signed by 1 of its own roots, which need 2"},
      {"a signer that is no root",
       [&] { Init(); },
       "add",
       {"--signing-key", pub("on2")},
       {"r1", "r2", "on1"},
       1,
       "--sign-with " + key("on1") + " (key id " +
           minisign::KeyIdHex(minisign::ParsePublicKey(Line("on1")).keyId) +
           ") is a root of neither keys document 1 nor 2"},
      {"a document expiring today",
       [&] { Init(); },
       "add",
       {"--signing-key", pub("on2"), "--expires", Day(0)},
       {"r1", "r2"},
       1,
       "the document's expiry " + Day(0) + " is not after today"},
      {"a signing key that expired yesterday",
       [&] { Init(); },
       "add",
       {"--signing-key", pub("on2"), "--key-expires", Day(-1)},
       {"r1", "r2"},
       1,
       "the signing key's expiry " + Day(-1) + " is not after today"},
      {"init over a keys document",
       [&] { Init(); },
       "init",
       {"--root", pub("r4"), "--threshold", "1", "--signing-key", pub("on2")},
       {"r4"},
       1,
       "holds keys documents already"},
      {"init over a keys folder alone",
       [&] { fs::create_directories(out() / "pts/keys"); },
       "init",
       {"--root", pub("r4"), "--threshold", "1", "--signing-key", pub("on2")},
       {"r4"},
       1,
       "holds keys documents already"},
      {"add without a keys document",
       [&] { fs::create_directories(out()); },
       "add",
       {"--signing-key", pub("on2")},
       {"r1", "r2"},
       1,
       "holds no keys document"},
      {"a newest document that is not the highest archived",
       [&] {
         // The newest copy now holds document 1, while the archive's highest is 2.
         chain();
         WriteFile(o() + "/pts/keys.xml", ReadFile(o() + "/pts/keys/1.xml"));
         WriteFile(o() + "/pts/keys.xml.minisig", ReadFile(o() + "/pts/keys/1.xml.minisig"));
       },
       "renew",
       {},
       {"r1", "r2"},
       1,
       "pts/keys.xml with its signatures is not a copy of pts/keys/2.xml"},
      {"a gap in the archive",
       [&] {
         // Document 2 is left without the document whose roots must vouch for it.
         chain();
         fs::remove(out() / "pts/keys/1.xml");
       },
       "renew",
       {},
       {"r1", "r2"},
       1,
       "pts/keys/1.xml is missing"},
      {"a serial that does not grow",
       [&] {
         chain();
         // Document 2's bytes and signatures become both 3.xml and the newest copy, so the highest
         // archived file carries serial 2.
         for (const char* suffix : {"", ".minisig"}) {
           const std::string two = ReadFile(o() + "/pts/keys/2.xml" + suffix);
           WriteFile(o() + "/pts/keys/3.xml" + suffix, two);
           WriteFile(o() + "/pts/keys.xml" + suffix, two);
         }
       },
       "renew",
       {},
       {"r1", "r2"},
       1,
       "pts/keys/3.xml says it is keys document 2"},
      {"an archived document short of signatures",
       [&] {
         chain();
         const std::string both = ReadFile(o() + "/pts/keys/2.xml.minisig");
         // Only the first of the two root signatures stays, which is 1 of the 2 that document 1's
         // roots need.
         replaceSignatures(std::string(minisign::SplitSignatures(both).at(0)));
       },
       "renew",
       {},
       {"r1", "r2"},
       1,
       "pts/keys/2.xml is signed by 1 of the roots of keys document 1, which need 2"},
      {"adding a listed key",
       [&] { Init(); },
       "add",
       {"--signing-key", pub("on1")},
       {"r1", "r2"},
       1,
       "is a signing key of keys document 1 already"},
      {"revoking an unlisted key",
       [&] { Init(); },
       "revoke",
       {"--signing-key", pub("on2")},
       {"r1", "r2"},
       1,
       "is no signing key of keys document 1"},
      {"revoking the last key",
       [&] { Init(); },
       "revoke",
       {"--signing-key", pub("on1")},
       {"r1", "r2"},
       1,
       "is the last signing key of keys document 1"},
      {"a threshold of 0",
       [&] { Init(); },
       "rotate-root",
       {"--root", pub("r1"), "--root", pub("r2"), "--threshold", "0"},
       {"r1", "r2"},
       1,
       "--threshold 0 with 2 roots"},
      {"a threshold above the roots",
       {},
       "init",
       {"--root", pub("r1"), "--threshold", "2", "--signing-key", pub("on1")},
       {"r1"},
       1,
       "--threshold 2 with 1 roots"},
      {"a root twice",
       {},
       "init",
       {"--root", pub("r1"), "--root", pub("r1"), "--threshold", "1", "--signing-key", pub("on1")},
       {"r1"},
       1,
       "--root " + pub("r1") + " is the same key as " + pub("r1")},
      {"a signing key twice",
       {},
       "init",
       {"--root", pub("r1"), "--threshold", "1", "--signing-key", pub("on1"), "--signing-key",
        pub("on1")},
       {"r1"},
       1,
       "--signing-key " + pub("on1") + " is the same key as"},
      {"a date that is no date",
       {},
       "init",
       {"--root", pub("r1"), "--threshold", "1", "--signing-key", pub("on1"), "--expires",
        "2027-02-30"},
       {"r1"},
       2,
       "--expires takes a date YYYY-MM-DD (UTC)"},
      {"an option the action does not take",
       [&] { Init(); },
       "add",
       {"--signing-key", pub("on2"), "--root", pub("r4")},
       {"r1", "r2"},
       2,
       "keys add does not take --root"},
      {"no signer",
       [&] { Init(); },
       "add",
       {"--signing-key", pub("on2")},
       {},
       2,
       "keys add needs --sign-with"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from nothing; prepare then builds what it needs, and an empty prepare
    // leaves no output folder at all.
    fs::remove_all(out());
    if (c.prepare) c.prepare();
    // The snapshot is taken after prepare, so only the command's own writes count.
    const auto before = Contents(out());
    const test::ChildResult r = Keys(c.action, c.args, c.signers);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    if (c.exitCode != 0) {
      // Comparing against the same snapshot afterwards proves that a refused command wrote,
      // changed and removed nothing, folders included.
      EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
      EXPECT_EQ(Contents(out()), before);
      continue;
    }
    // An empty expect is found at position 0, so only the init and show cases really check their
    // standard output.
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
    const KeysDocument newest = Newest();
    EXPECT_EQ(newest.serial, c.serial);
    EXPECT_EQ(SigningLines(newest), c.signing);
    // The newest copy must match the archived document of the expected serial, and its signature
    // file must match too.
    EXPECT_EQ(ReadFile(o() + "/pts/keys.xml"),
              ReadFile(o() + "/pts/keys/" + std::to_string(c.serial) + ".xml"));
    EXPECT_EQ(ReadFile(o() + "/pts/keys.xml.minisig"),
              ReadFile(o() + "/pts/keys/" + std::to_string(c.serial) + ".xml.minisig"));
  }
}

TEST_F(KeysTest, DatesDefaultToAYearAndShowNamesEveryKeyById) {
  Init();
  // Explicit dates: the document expires in 45 days and on1 in 20.
  MustKeys("renew", {"--expires", Day(45), "--signing-key", pub("on1"), "--key-expires", Day(20)},
           {"r2", "r3"});
  const KeysDocument renewed = Newest();
  EXPECT_EQ(FormatKeysDate(renewed.expires), Day(45));
  ASSERT_EQ(renewed.signingKeys.size(), 1u);
  EXPECT_EQ(FormatKeysDate(renewed.signingKeys[0].expires), Day(20));

  // add is given no dates, so the values checked below are the defaults.
  MustKeys("add", {"--signing-key", pub("on2")}, {"r1", "r2"});
  const KeysDocument added = Newest();
  // A year from today: 365 or 366 days, whichever the calendar says, one less when midnight
  // passed since the command ran.
  const std::int64_t days = (added.expires - ParseKeysDate(Day(0))) / 86400;
  EXPECT_TRUE(days >= 364 && days <= 366) << FormatKeysDate(added.expires);
  // at(1) is on2, appended after on1; without --key-expires it expires with the document.
  EXPECT_EQ(added.signingKeys.at(1).expires, added.expires);
  // on1 keeps the 20 days that renew gave it.
  EXPECT_EQ(FormatKeysDate(added.signingKeys.at(0).expires), Day(20));

  const test::ChildResult shown = Run({"keys", "show", o()});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_NE(shown.out.find("keys document 3, expires " + FormatKeysDate(added.expires)),
            std::string::npos)
      << shown.out;
  // Threshold 2 over the roots r1 r2 r3 that init set and no later command changed.
  EXPECT_NE(shown.out.find("roots (2 of 3 sign the next document)"), std::string::npos);
  // Each root and signing key shows as two spaces, its hex key id, two spaces, then its key line.
  for (const char* name : {"r1", "r2", "r3", "on1", "on2"}) {
    const std::string id = minisign::KeyIdHex(minisign::ParsePublicKey(Line(name)).keyId);
    EXPECT_NE(shown.out.find("  " + id + "  " + Line(name)), std::string::npos) << name;
  }
  // A signing key's line is followed by its own expiry.
  EXPECT_NE(shown.out.find(Line("on1") + "  expires " + Day(20)), std::string::npos);
}

TEST_F(KeysTest, MinisignVerifiesEachRootSignatureOfEveryDocument) {
  const auto signers = MakeChain();
  // minisign -x takes one signature file, so each signature of the combined file is written here
  // on its own before it is checked.
  const std::string stray = tmp.file("one.minisig");
  for (const auto& [serial, roots] : signers) {
    SCOPED_TRACE(serial);
    const std::string document = o() + "/pts/keys/" + std::to_string(serial) + ".xml";
    const std::string text = ReadFile(document + ".minisig");
    const std::vector<std::string_view> signatures = minisign::SplitSignatures(text);
    // One signature per distinct signer: document 2, signed with r1 r3 r1, holds two.
    ASSERT_EQ(signatures.size(), roots.size());
    // Each signature verifies with exactly one of the roots that signed, each root once.
    std::set<std::string> verifiedBy;
    for (const std::string_view signature : signatures) {
      WriteFile(stray, std::string(signature));
      EXPECT_NE(std::string(signature).find("untrusted comment: root signature from "
                                            "kestrune-publish\n"),
                std::string::npos);
      for (const std::string& root : roots) {
        const test::ChildResult v = test::RunChild(
            {"/usr/bin/minisign", "-V", "-p", pub(root), "-m", document, "-x", stray}, tmp.path(),
            {}, tmp.path());
        // A root that did not make this signature fails to verify it and is skipped.
        if (v.exitCode != 0) continue;
        verifiedBy.insert(root);
        EXPECT_NE(v.out.find("Trusted comment: file:keys.xml serial:" + std::to_string(serial) +
                             " time:"),
                  std::string::npos)
            << v.out;
      }
    }
    // Every listed signer must have verified at least one of the signatures.
    EXPECT_EQ(verifiedBy, std::set<std::string>(roots.begin(), roots.end()));
  }
  // After the chain, the newest copy is document 5 with its signatures.
  EXPECT_EQ(ReadFile(o() + "/pts/keys.xml"), ReadFile(o() + "/pts/keys/5.xml"));
  EXPECT_EQ(ReadFile(o() + "/pts/keys.xml.minisig"), ReadFile(o() + "/pts/keys/5.xml.minisig"));
}

TEST_F(KeysTest, ALauncherBuiltWithTheFirstRootsAcceptsTheChainFromDisk) {
  MakeChain();
  std::vector<std::uint64_t> fetched;
  // Serial 0 asks for the newest copy and any other serial for its archived document; each request
  // is recorded in order.
  const FetchKeys fetch = [&](std::uint64_t serial) {
    fetched.push_back(serial);
    const std::string file =
        serial == 0 ? o() + "/pts/keys.xml" : o() + "/pts/keys/" + std::to_string(serial) + ".xml";
    return SignedKeys{ReadFile(file), ReadFile(file + ".minisig")};
  };
  // The roots and threshold of document 1, as a launcher built with them would hold.
  const BuiltInRoots built{{Line("r1"), Line("r2"), Line("r3")}, 2};
  // std::nullopt means no document is kept from an earlier run, so the walk starts at the built-in
  // roots.
  const AcceptedKeys accepted = UpdateKeys(built, std::nullopt, fetch, Now());
  EXPECT_EQ(accepted.keys.serial, 5u);
  EXPECT_EQ(accepted.keys.roots, (std::vector<std::string>{Line("r4"), Line("r5")}));
  // on1 was revoked in document 3, so only on2 remains.
  EXPECT_EQ(SigningLines(accepted.keys), std::set<std::string>{Line("on2")});
  // Document 5 is signed by one root of the first: the launcher got there by walking them all.
  EXPECT_EQ(fetched, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));

  // One that kept document 2 walks from there; one that kept the newest takes it as is.
  fetched.clear();
  EXPECT_EQ(UpdateKeys(built, ReadFile(o() + "/pts/keys/2.xml"), fetch, Now()).keys.serial, 5u);
  EXPECT_EQ(fetched, (std::vector<std::uint64_t>{0, 3, 4}));
  // The newest document, as kept from the first walk.
  EXPECT_EQ(UpdateKeys(built, accepted.file.document, fetch, Now()).keys.serial, 5u);
}

TEST_F(KeysTest, APublishRunSignsOnlyWithACurrentSigningKey) {
  // The release holds one small file, enough for a run to write and sign its output.
  fs::create_directories(tmp.path() / "release");
  WriteFile(tmp.file("release/a.txt"), "a");
  // No server runs in this fixture; --sign names the private key of `signer`.
  const auto publish = [&](const std::string& signer) {
    return Run(
        {tmp.file("release"), o(), "--base-url", "http://127.0.0.1:9/", "--sign", key(signer)});
  };
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string signer;
    int exitCode;
    std::string expect;  // in the standard error
  };
  // The ending shared by the expected refusals over a signing key.
  const std::string stranded = ": every launcher built with roots would refuse what it signs";
  const std::vector<Case> cases = {
      {"a listed key", [&] { Init(); }, "on1", 0, ""},
      {"a key the newest document does not list",
       [&] {
         Init();
         // on2 is added first so that on1 is not the last signing key, which revoke refuses to
         // remove.
         MustKeys("add", {"--signing-key", pub("on2")}, {"r1", "r2"});
         MustKeys("revoke", {"--signing-key", pub("on1")}, {"r1", "r2"});
       },
       "on1", 1, "is no signing key of keys document 3 (pts/keys.xml)" + stranded},
      {"an expired key",
       [&] {
         // No command writes it: a document that went up long ago, its key since expired.
         KeysDocument old{4, Now() + 86400 * 100, 1, {Line("r1")}, {{Line("on1"), Now() - 60}}};
         // Only pts/keys.xml is written, without an archive; the expected message names its
         // serial, 4.
         fs::create_directories(out() / "pts");
         WriteFile(o() + "/pts/keys.xml", FormatKeysDocument(old));
       },
       "on1", 1, "expired on " + FormatKeysDate(Now() - 60) + " in keys document 4" + stranded},
      {"an expired keys document",
       [&] {
         // Here the document expired a minute ago while its key runs 100 more days, so only the
         // document's expiry is past.
         KeysDocument old{4, Now() - 60, 1, {Line("r1")}, {{Line("on1"), Now() + 86400 * 100}}};
         fs::create_directories(out() / "pts");
         WriteFile(o() + "/pts/keys.xml", FormatKeysDocument(old));
       },
       "on1", 1,
       "keys document 4 (pts/keys.xml) expired on " + FormatKeysDate(Now() - 60) +
           ": every launcher built with roots refuses it"},
      {"a key and a document expiring within 30 days",
       [&] {
         // A single root with threshold 1; the document expires in 29 days and on1 in 10, both
         // inside 30 days, for which the run only warns.
         MustKeys("init",
                  {"--root", pub("r1"), "--threshold", "1", "--signing-key", pub("on1"),
                   "--expires", Day(29), "--key-expires", Day(10)},
                  {"r1"});
       },
       "on1", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out());
    // Unlike in the table test, the output folder exists for every case before prepare runs.
    fs::create_directories(out());
    // Every case has a prepare step, so it is called unchecked.
    c.prepare();
    const auto before = Contents(out());
    const test::ChildResult r = publish(c.signer);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    if (c.exitCode != 0) {
      EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
      EXPECT_EQ(Contents(out()), before);
      continue;
    }
    // Success means the real minisign accepts the Settings.xml signature under the signer's public
    // key.
    const test::ChildResult v =
        test::RunChild({"/usr/bin/minisign", "-V", "-p", pub(c.signer), "-m",
                        o() + "/pts/Settings.xml", "-x", o() + "/pts/Settings.xml.minisig"},
                       tmp.path(), {}, tmp.path());
    EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
  }
  // The last run went through with both warnings.
  const test::ChildResult warned = publish("on1");
  // The document's expiry, 29 days out, draws the first warning; the key's expiry, 10 days out,
  // draws the second, with the renew hint.
  EXPECT_NE(warned.err.find("keys document 1 (pts/keys.xml) expires on " + Day(29)),
            std::string::npos)
      << warned.err;
  EXPECT_NE(warned.err.find("expires on " + Day(10) +
                            " in keys document 1; renew it: kestrune-publish keys renew"),
            std::string::npos)
      << warned.err;
  // Without keys documents a run signs as before.
  fs::remove_all(out());
  // With no keys document the run accepts stray, which no document lists.
  EXPECT_EQ(publish("stray").exitCode, 0);
}

}  // namespace
}  // namespace kestrune

// The headless launcher with the publisher's key, against a real nginx serving a set made by
// kestrune-publish and signed with the minisign tool: the untampered set goes through, and
// each tampering is refused as its document's failure, with no game or profile file changed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "NginxServer.h"
#include "TestSupport.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::Lines;
using test::ReadFile;
using test::WriteFile;

// The message box text a failed settings fetch prints on stderr, newline included, so a search for
// it matches only the whole last line.
constexpr const char* kSettingsError = "Error! Please try again later!1\n";
// The whole stdout of a run that read no list; the SettingsBox and SilentEnd cases compare all
// output lines against it.
const std::vector<std::string> kSilentEnd = {"Updater is ready to work."};

// Each test gets its own temporary folder with two minisign key pairs and an nginx serving www();
// a test publishes and signs once into published(), then Stage rebuilds www, the game folder and
// the config folder from it before each Launch, so cases never see each other's changes.
class SignedReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& p : {release(), published(), profile()}) fs::create_directories(p);
    // Two key pairs, "k" for the launcher and "other" for signatures it must reject; -W writes the
    // secret key without a password, so signing needs no prompt.
    for (const char* key : {"k", "other"}) {
      Run("minisign -G -W -p '" + Key(key, "pub") + "' -s '" + Key(key, "key") + "'");
    }
    // A minisign public key file holds an untrusted comment line, then the base64 key; the two
    // substr calls keep only that second line, without its newline.
    const std::string pub = ReadFile(Key("k", "pub"));
    publicKey = pub.substr(pub.find('\n') + 1);
    publicKey = publicKey.substr(0, publicKey.find('\n'));
    test::NginxServer::Options options;
    options.root = www();
    // nginx keeps running for the whole test while Stage replaces the folder it serves, so each
    // case is served fresh files without a restart.
    nginx = std::make_unique<test::NginxServer>(tmp.path() / "nginx", options);
    ASSERT_TRUE(nginx->running());
  }

  // The command's output is discarded and only a zero exit passes; the ASSERT returns from this
  // helper only, so its caller goes on after a failure.
  static void Run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  }

  // Publishes the release into the pristine copy and signs the settings and both lists, as
  // release serial `serial`; `options` go to kestrune-publish.
  void PublishSigned(const std::vector<std::string>& options = {}) {
    // Publishes release() into published(); `options` follow the base URL, as in
    // TheNewLauncherIsInstalledOnlyWhenSigned's version flags.
    std::vector<std::string> argv = {KESTRUNE_PUBLISH, release().string(), published().string(),
                                     "--base-url", nginx->Url("")};
    argv.insert(argv.end(), options.begin(), options.end());
    const test::ChildResult r = test::RunChild(argv, tmp.path(), {}, tmp.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Only the settings and the two lists get a .minisig here, all with Sign's default serial 5;
    // the served files are checked by the SHA-256 and CRC-32 the signed list gives.
    for (const char* name : {"pts/Settings.xml", "patchlist.xml", "criticalpatchlist.xml"}) {
      Sign(published() / name);
    }
  }

  // FILE.minisig for `file`, by `key`, for `name` (default: the file's own name).
  void Sign(const fs::path& file, std::uint64_t at = 5, const std::string& key = "k",
            std::optional<std::string> name = std::nullopt) {
    // The trusted comment reads "file:NAME serial:N time:SECONDS"; the seconds vary from run to
    // run, which is why expected reasons that quote a stamp stop at "time:".
    const std::string comment = "file:" + name.value_or(file.filename().string()) +
                                " serial:" + std::to_string(at) +
                                " time:" + std::to_string(std::time(nullptr));
    fs::remove(file.string() + ".minisig");
    // -t puts the stamp in the signature's trusted comment, so the launcher can check the file
    // name and serial it was signed for.
    Run("minisign -S -s '" + Key(key, "key") + "' -m '" + file.string() + "' -t '" + comment + "'");
  }

  // www becomes the pristine copy, changed by `tamper`; the game folder its first state.
  void Stage(const std::function<void(const fs::path& www)>& tamper) {
    // www is rebuilt from the pristine copy on every call, so a case's tampering never reaches the
    // next one.
    fs::remove_all(www());
    fs::copy(published(), www(), fs::copy_options::recursive);
    if (tamper) tamper(www());
    // The game folder goes back to one outdated a.txt, the state every refused case must leave
    // untouched.
    fs::remove_all(game());
    fs::create_directories(game());
    WriteFile((game() / "a.txt").string(), "outdated");
    // Removing config clears the diagnostic record and the per-user store of the previous case;
    // StoreSerial must therefore run after Stage.
    fs::remove_all(config());
  }

  // `changes` replace variables of the usual environment.
  test::ChildResult Launch(const std::map<std::string, std::optional<std::string>>& changes = {}) {
    // HOME and USERPROFILE both point at profile(), the folder the new-launcher test expects to
    // stay empty after a refusal.
    std::map<std::string, std::optional<std::string>> env = {
        {"KESTRUNE_HEADLESS", "1"},
        {"KESTRUNE_SETTINGS_HOST", "127.0.0.1:" + std::to_string(nginx->port())},
        {"KESTRUNE_PUBLIC_KEY", publicKey},
        {"USERPROFILE", profile().string()},
        {"HOME", profile().string()},
        {"XDG_CONFIG_HOME", config().string()},
        {"XDG_RUNTIME_DIR", tmp.path().string()}};
    // A name in `changes` replaces the usual entry; names not in it keep their usual values.
    for (const auto& [name, value] : changes) env[name] = value;
    return test::RunChild({KESTRUNE_UPDATER}, game(), env, tmp.path());
  }

  // The diagnostic record's lines of one kind ("FAILED ", "fetch  ", ...), without their time.
  std::vector<std::string> RecordLines(const std::string& kind) const {
    std::vector<std::string> lines;
    // Each case begins with config removed, so this record holds only the current run's lines.
    const fs::path file = config() / "KestruneUpdaterPts" / "KestruneUpdater.log";
    if (!fs::exists(file)) return lines;
    std::istringstream in(ReadFile(file.string()));
    // Record lines carry a 20-character time and a space, then an 8-character kind field, so the
    // kind starts at column 21 and the text at 29.
    for (std::string line; std::getline(in, line);) {
      // "2026-12-13 16:22:28Z KIND    text"
      if (line.size() > 21 && line.compare(21, kind.size(), kind) == 0) {
        lines.push_back(line.substr(21 + 8));
      }
    }
    return lines;
  }

  // The game folder without the patch run's lock file.
  std::map<std::string, std::string> GameFiles() const {
    // Compared whole against maps such as {"a.txt", "outdated"}, so any extra file the run left
    // besides its lock fails the check.
    auto tree = test::Tree(game());
    tree.erase("kestrune.lock");
    return tree;
  }
  // The per-user store as a text file of "Name"="value" lines; Stored and StoreSerial read and
  // write its Serial line.
  fs::path StoreFile() const { return config() / "KestruneUpdaterPts" / "Settings" / "values.reg"; }
  void StoreSerial(const std::string& value) {
    fs::create_directories(StoreFile().parent_path());
    // StoreSerial("6") writes "Serial"="6", the accepted serial the rollback case's serial 5 must
    // not go below.
    WriteFile(StoreFile().string(), "\"Serial\"=\"" + value + "\"\n");
  }
  // The "Serial" line of the per-user store, empty when there is none.
  std::string Stored() const {
    if (!fs::exists(StoreFile())) return {};
    const std::string text = ReadFile(StoreFile().string());
    const std::size_t at = text.find("\"Serial\"=");
    // From the key to the line's end, e.g. "Serial"="5" as the Updated case expects; with no
    // newline after it, substr takes the rest of the text.
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  }

  // Key("k", "pub") is tmp/k.pub; SetUp and Sign build every key path this way.
  std::string Key(const std::string& name, const std::string& ext) const {
    return (tmp.path() / (name + "." + ext)).string();
  }
  fs::path release() const { return tmp.path() / "release"; }
  fs::path published() const { return tmp.path() / "published"; }
  fs::path www() const { return tmp.path() / "www"; }
  fs::path game() const { return tmp.path() / "game"; }
  fs::path profile() const { return tmp.path() / "home"; }
  fs::path config() const { return tmp.path() / "config"; }

  // Declared before nginx, so it is destroyed after it: the server stops before its folder is
  // removed.
  test::TempDir tmp;
  std::unique_ptr<test::NginxServer> nginx;
  std::string publicKey;
};

void FlipLastByte(const fs::path& file) {
  std::string bytes = ReadFile(file.string());
  // XOR with 1 changes one bit and keeps the size, so only the signature check or hash can notice
  // the change.
  bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
  WriteFile(file.string(), bytes);
}

// Only the first occurrence is replaced; when `from` is absent the ASSERT returns before anything
// is written.
void Replace(const fs::path& file, const std::string& from, const std::string& to) {
  std::string text = ReadFile(file.string());
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  WriteFile(file.string(), text);
}

// Each way a signed set can fail, against what the player sees (unchanged), the reason the
// console prints on stderr and the failure line of the diagnostic record, which says the same.
TEST_F(SignedReleaseTest, TheSignedSetGoesThroughAndEveryFailureSaysWhy) {
  WriteFile((release() / "a.txt").string(), "alpha");
  PublishSigned();
  // sha256sum prints 64 hex digits then the name; the list carries the same digits for a.txt,
  // which Replace finds there.
  const std::string listSha = test::CommandOutput("printf alpha | sha256sum").substr(0, 64);
  const std::string settingsFailed =
      "the settings document " + nginx->Url("/pts/Settings.xml") + ": ";
  const std::string listFailed = "the patch list " + nginx->Url("/criticalpatchlist.xml") + ": ";
  // The critical list is the one this run reads, so the list cases tamper with it alone.
  const std::string list = "criticalpatchlist.xml";
  // From gzip's trailer, as a little-endian number.
  const std::string crc = test::CommandOutput(
      "printf alpha | gzip -c | tail -c8 | od -An -tx4 -N4 | tr -d ' \\n' | tr a-f A-F");

  // Chooses which set of checks the switch below runs for a case.
  enum class Outcome {
    Updated,      // the critical run brought the folder up to date
    SettingsBox,  // the settings failed: the message box, nothing read
    SilentEnd,    // the patch list failed: the run ended without a word on stdout
    FileRefused,  // the run went on and refused the file: code 2
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& www)> tamper;
    Outcome outcome;
    // The console's and the record's failure line; one ending in "time:" is its beginning.
    std::string reason;
    const char* storedBefore = nullptr;  // "Serial" in the per-user store before the run
    std::map<std::string, std::optional<std::string>> env = {};
  };
  // A free loopback port with no server on it, so the settings fetch meets a refused connection.
  const int closedPort = test::FreeLoopbackPort();
  // A case with no tamper serves the set as published; "equal stored serial" shows an accepted
  // serial of 5 admits the signed 5, while the rollback case stores 6 and the same 5 is refused.
  const Case cases[] = {
      {"untampered", nullptr, Outcome::Updated, ""},
      {"equal stored serial", nullptr, Outcome::Updated, "", "5"},
      {"settings host down",
       nullptr,
       Outcome::SettingsBox,
       "the settings document http://127.0.0.1:" + std::to_string(closedPort) +
           "/pts/Settings.xml: Socket Error # 111: Connection refused",
       nullptr,
       {{"KESTRUNE_SETTINGS_HOST", "127.0.0.1:" + std::to_string(closedPort)}}},
      {"malformed public key",
       nullptr,
       Outcome::SettingsBox,
       settingsFailed + "the launcher's public key is unusable: the public key is not valid "
                        "base64 of the expected length",
       nullptr,
       {{"KESTRUNE_PUBLIC_KEY", "RWnot-a-key"}}},
      {"changed Settings.xml byte",
       [](const fs::path& www) { FlipLastByte(www / "pts/Settings.xml"); }, Outcome::SettingsBox,
       settingsFailed + "Settings.xml.minisig: the signature does not match the data"},
      {"signature of another file",
       [](const fs::path& www) {
         // A valid signature by the right key, but over patchlist.xml's bytes, so it does not
         // match Settings.xml.
         fs::copy_file(www / "patchlist.xml.minisig", www / "pts/Settings.xml.minisig",
                       fs::copy_options::overwrite_existing);
       },
       Outcome::SettingsBox,
       settingsFailed + "Settings.xml.minisig: the signature does not match the data"},
      {"missing settings signature",
       [](const fs::path& www) { fs::remove(www / "pts/Settings.xml.minisig"); },
       Outcome::SettingsBox,
       settingsFailed + "no signature from " + nginx->Url("/pts/Settings.xml.minisig") +
           ": HTTP 404 Not Found"},
      {"settings signed by another key",
       [this](const fs::path& www) { Sign(www / "pts/Settings.xml", 5, "other"); },
       Outcome::SettingsBox,
       settingsFailed + "Settings.xml.minisig: the signature was made by another key"},
      {"settings stamp naming another file",
       [this](const fs::path& www) { Sign(www / "pts/Settings.xml", 5, "k", "patchlist.xml"); },
       Outcome::SettingsBox,
       settingsFailed +
           "the signature is not for Settings.xml but says \"file:patchlist.xml serial:5 time:"},
      {"lower serial than stored (rollback)", nullptr, Outcome::SettingsBox,
       settingsFailed + "serial 5 is lower than the accepted 6", "6"},
      {"patch list missing", [list](const fs::path& www) { fs::remove(www / list); },
       Outcome::SilentEnd, listFailed + "HTTP 404 Not Found"},
      {"patch list signed with a lower serial",
       [this, list](const fs::path& www) { Sign(www / list, 4); }, Outcome::SilentEnd,
       listFailed + "serial 4 is lower than the accepted 5"},
      {"patch list entry changed after signing",
       [listSha, list](const fs::path& www) { Replace(www / list, listSha, std::string(64, '0')); },
       Outcome::SilentEnd, listFailed + list + ".minisig: the signature does not match the data"},
      {"missing patch list signature",
       [list](const fs::path& www) { fs::remove(www / (list + ".minisig")); }, Outcome::SilentEnd,
       listFailed + "no signature from " + nginx->Url("/" + list + ".minisig") +
           ": HTTP 404 Not Found"},
      // Both lists name the same files: only the stamp's name tells them apart.
      {"the other list with its own valid signature",
       [list](const fs::path& www) {
         // The list and its signature are both copied, so the signature verifies and only the
         // stamp's file name gives the swap away.
         for (const char* ext : {"", ".minisig"}) {
           fs::copy_file(www / ("patchlist.xml" + std::string(ext)), www / (list + ext),
                         fs::copy_options::overwrite_existing);
         }
       },
       Outcome::SilentEnd,
       listFailed + "the signature is not for " + list +
           " but says \"file:patchlist.xml serial:5 time:"},
      {"patch list signed by another key",
       [this, list](const fs::path& www) { Sign(www / list, 5, "other"); }, Outcome::SilentEnd,
       listFailed + list + ".minisig: the signature was made by another key"},
      {"signed list whose sha256 the served file does not match",
       [this, listSha, list](const fs::path& www) {
         // The list is signed again after the change, so every signature check passes and the
         // refusal can only come from the downloaded file's SHA-256.
         Replace(www / list, listSha, std::string(64, '0'));
         Sign(www / list);
       },
       Outcome::FileRefused,
       "a.txt: not updated: a.txt.lzma did not install: its unpacked SHA-256 is not the one the "
       "list gives"},
      {"signed list whose CRC-32 the served file does not match",
       [this, list, crc](const fs::path& www) {
         // As above for the CRC-32: with "00000000" signed into the list, the launcher reports the
         // real CRC against it.
         Replace(www / list, "original=\"" + crc + "\"", "original=\"00000000\"");
         Sign(www / list);
       },
       Outcome::FileRefused,
       "a.txt: not updated: a.txt.lzma did not install: its unpacked CRC-32 is " + crc +
           ", the list says 00000000"},
  };

  // The expected reason; for one that ends in a signing time, `actual` when it begins with it.
  const auto Reason = [](const Case& c, const std::string& actual) {
    // For a reason ending in "time:", an actual text that begins with it is returned as its own
    // first line, so the varying seconds compare equal; otherwise c.reason is returned and a
    // mismatch shows the expected text.
    const bool timed = c.reason.size() > 5 && c.reason.ends_with("time:");
    return timed && actual.starts_with(c.reason) ? actual.substr(0, actual.find('\n')) : c.reason;
  };
  const std::map<std::string, std::string> before = {{"a.txt", "outdated"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage(c.tamper);
    // Written after Stage, which removed the previous case's config; Stored then reads back what
    // this case began with, empty when nothing was written.
    if (c.storedBefore) StoreSerial(c.storedBefore);
    const std::string storedBefore = Stored();
    const test::ChildResult r = Launch(c.env);

    switch (c.outcome) {
      case Outcome::Updated:
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        // ASSERT before back(), which on an empty vector would be undefined.
        ASSERT_FALSE(r.OutLines().empty());
        EXPECT_EQ(r.OutLines().back(), "All files were successfully updated!");
        EXPECT_EQ(GameFiles(), (std::map<std::string, std::string>{{"a.txt", "alpha"}}));
        // The accepted serial becomes the signed 5 whether the store was empty or already held 5.
        EXPECT_EQ(Stored(), "\"Serial\"=\"5\"");
        EXPECT_EQ(r.err, "");
        break;
      case Outcome::SettingsBox:
        // Exit code 1 for every refusal, with stdout limited to the ready line.
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        // The reason first, then the box's unchanged text.
        EXPECT_EQ(Lines(r.err),
                  (std::vector<std::string>{Reason(c, r.err), "Error! Please try again later!1"}));
        // Nothing read from it: no list URL, so the critical run fetched nothing.
        EXPECT_EQ(r.OutLines(), kSilentEnd) << r.out;
        EXPECT_EQ(GameFiles(), before);
        // For the rollback case this stays the stored 6, not the refused 5.
        EXPECT_EQ(Stored(), storedBefore) << "the refused serial is not kept";
        break;
      case Outcome::SilentEnd:
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        // One stderr line only: a failed list ends the run without the settings' message box.
        EXPECT_EQ(Lines(r.err), std::vector<std::string>{Reason(c, r.err)})
            << "the reason alone: no message box, no #042";
        EXPECT_EQ(r.OutLines(), kSilentEnd) << r.out;
        EXPECT_EQ(GameFiles(), before);
        break;
      case Outcome::FileRefused:
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        ASSERT_FALSE(r.OutLines().empty());
        EXPECT_EQ(r.OutLines().back(), "An error occurred, try again later.");
        // These reasons carry no signing time, so c.reason is compared directly.
        EXPECT_EQ(Lines(r.err), std::vector<std::string>{c.reason});
        EXPECT_EQ(GameFiles(), before);
        break;
    }
    const std::vector<std::string> failed = RecordLines("FAILED ");
    if (c.reason.empty()) {
      EXPECT_EQ(failed, std::vector<std::string>{});
    } else {
      // failed[0] is read only when a line exists; otherwise Reason gets an empty text, returns
      // c.reason, and the mismatch shows what was expected.
      EXPECT_EQ(failed, std::vector<std::string>{Reason(c, failed.empty() ? "" : failed[0])});
    }
    // Every run, refused or not, records an outcome line.
    ASSERT_FALSE(RecordLines("outcome").empty());
  }
}

// The same launcher against the same set, unsigned: nothing of it is taken. A launcher
// without a key (every other test) takes it as before.
TEST_F(SignedReleaseTest, AnUnsignedSetIsRefusedAtItsSettings) {
  WriteFile((release() / "a.txt").string(), "alpha");
  PublishSigned();
  Stage([](const fs::path& www) {
    // Recursion also reaches pts/Settings.xml.minisig, so the very first signature the launcher
    // asks for is missing.
    for (const auto& e : fs::recursive_directory_iterator(www)) {
      if (e.path().extension() == ".minisig") fs::remove(e.path());
    }
  });
  const test::ChildResult r = Launch();
  // A launcher holding a key refuses the unsigned set at the settings, before any file of the game
  // changes.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(kSettingsError), std::string::npos) << r.err;
  EXPECT_EQ(GameFiles(), (std::map<std::string, std::string>{{"a.txt", "outdated"}}));
}

TEST_F(SignedReleaseTest, TheNewLauncherIsInstalledOnlyWhenSigned) {
  // Announced without updaterSHA256, so that only the signature vouches for the body.
  PublishSigned({"--version", "2", "--allow-no-updater"});
  const std::string marker = (tmp.path() / "started").string();
  const std::string standIn = "#!/bin/sh\ntouch '" + marker + "'\n";
  // Written into published() after publishing and signed with the default serial 5, so every Stage
  // serves this body and its signature.
  WriteFile((published() / "KestruneUpdater.exe").string(), standIn);
  Sign(published() / "KestruneUpdater.exe");

  struct Case {
    const char* name;
    std::function<void(const fs::path& www)> tamper;
    std::string reason;  // after "the new launcher URL: "; one ending in "time:" begins it
  };
  const Case refused[] = {
      {"unsigned new launcher",
       [](const fs::path& www) { fs::remove(www / "KestruneUpdater.exe.minisig"); },
       "its signature: HTTP 404 Not Found"},
      {"body changed in transit",
       [](const fs::path& www) { FlipLastByte(www / "KestruneUpdater.exe"); },
       "KestruneUpdater.exe.minisig: the signature does not match the data"},
      {"signed by another key",
       [this](const fs::path& www) { Sign(www / "KestruneUpdater.exe", 5, "other"); },
       "KestruneUpdater.exe.minisig: the signature was made by another key"},
      {"stamp naming another file",
       [this](const fs::path& www) { Sign(www / "KestruneUpdater.exe", 5, "k", "Settings.xml"); },
       "the signature is not for KestruneUpdater.exe but says \"file:Settings.xml serial:5 time:"},
      {"launcher signed with a lower serial",
       [this](const fs::path& www) { Sign(www / "KestruneUpdater.exe", 4); },
       "serial 4 is lower than the accepted 5"},
  };
  // Each reason follows this prefix; together they must be the whole of stderr.
  const std::string failed = "the new launcher " + nginx->Url("/KestruneUpdater.exe") + ": ";
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Stage(c.tamper);
    const test::ChildResult r = Launch();
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    ASSERT_FALSE(r.OutLines().empty());
    EXPECT_EQ(r.OutLines().back(), "An error occurred while trying to update.") << r.out;
    const std::string reason = failed + c.reason;
    // A reason ending in "time:" quotes a stamp with varying seconds, so only its start and a
    // single stderr line are checked.
    if (reason.ends_with("time:")) {
      EXPECT_TRUE(r.err.starts_with(reason) && Lines(r.err).size() == 1) << r.err;
    } else {
      EXPECT_EQ(r.err, reason + "\n");
    }
    // The record's failure lines must say exactly what the console printed.
    EXPECT_EQ(RecordLines("FAILED "), Lines(r.err));
    EXPECT_TRUE(test::Tree(profile()).empty()) << "no launcher, no .part, no script";
    EXPECT_EQ(GameFiles(), (std::map<std::string, std::string>{{"a.txt", "outdated"}}));
  }

  Stage(nullptr);
  const test::ChildResult r = Launch();
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("The program restart now."), std::string::npos) << r.out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(fs::exists(marker)) << "the signed launcher was swapped in and started";
}

}  // namespace
}  // namespace kestrune

// The keys drill end to end: launchers built with three root keys (2 of them must sign) against
// a real nginx serving what kestrune-publish made, through a rotation of the online key with an
// overlap, the revocation of a stolen key, two root rotations and the refusals no launcher may
// skip. Each launcher has its own game folder and per-user store, started at the stages a
// player would start it.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "NginxServer.h"
#include "TestSupport.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

constexpr const char* kSettingsError = "Error! Please try again later!1";

class KeysDrillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& p : {release(), published(), www()}) fs::create_directories(p);
    for (const char* key :
         {"root1", "root2", "root3", "root4", "root5", "online1", "online2", "late"}) {
      Publisher({"keygen", "--unencrypted", Key(key, "pub"), Key(key, "key")});
    }
    test::NginxServer::Options options;
    options.root = www();
    nginx = std::make_unique<test::NginxServer>(tmp.path() / "nginx", options);
    ASSERT_TRUE(nginx->running());
  }

  void Publisher(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), KESTRUNE_PUBLISH);
    const test::ChildResult r = test::RunChild(arguments, tmp.path(), {}, tmp.path());
    ASSERT_EQ(r.exitCode, 0) << arguments[1] << " " << arguments[2] << ": " << r.err;
  }

  // kestrune-publish keys COMMAND OUT_DIR ARGUMENTS, each FILE given by its name here.
  void KeysCommand(const std::string& command, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"keys", command, published().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Publisher(argv);
  }

  // The release with a.txt holding `content`, signed with the online key `key`, served.
  void Release(const std::string& content, const std::string& key) {
    WriteFile((release() / "a.txt").string(), content);
    Publisher({release().string(), published().string(), "--base-url", nginx->Url(""), "--sign",
               Key(key, "key")});
    Serve();
  }

  // www becomes what was published, then changed by `tamper`.
  void Serve(const std::function<void(const fs::path& www)>& tamper = nullptr) {
    fs::remove_all(www());
    fs::copy(published(), www(), fs::copy_options::recursive);
    if (tamper) tamper(www());
  }

  // Launcher `name` starts in its own game folder, with its own per-user store.
  test::ChildResult Launch(const std::string& name) {
    fs::create_directories(game(name));
    const std::map<std::string, std::optional<std::string>> env = {
        {"KESTRUNE_HEADLESS", "1"},
        {"KESTRUNE_SETTINGS_HOST", "127.0.0.1:" + std::to_string(nginx->port())},
        {"KESTRUNE_ROOT_KEYS", KeyLine("root1") + "," + KeyLine("root2") + "," + KeyLine("root3")},
        {"KESTRUNE_ROOT_THRESHOLD", "2"},
        {"USERPROFILE", (tmp.path() / "home").string()},
        {"HOME", (tmp.path() / "home").string()},
        {"XDG_CONFIG_HOME", (tmp.path() / "config" / name).string()},
        {"XDG_RUNTIME_DIR", tmp.path().string()}};
    return test::RunChild({KESTRUNE_UPDATER}, game(name), env, tmp.path());
  }

  // Launcher `name` ends well with a.txt holding `content`.
  void ExpectUpToDate(const std::string& name, const std::string& content) {
    const test::ChildResult r = Launch(name);
    EXPECT_EQ(r.exitCode, 0) << name << ": " << r.out << r.err;
    EXPECT_EQ(r.err, "") << name;
    EXPECT_EQ(GameFiles(name), (std::map<std::string, std::string>{{"a.txt", content}})) << name;
  }

  // Launcher `name` refuses the settings host for `reason`, and its game folder stays.
  void ExpectRefused(const std::string& name, const std::string& reason) {
    fs::create_directories(game(name));
    const auto before = GameFiles(name);
    const test::ChildResult r = Launch(name);
    EXPECT_EQ(r.exitCode, 1) << name << ": " << r.out << r.err;
    EXPECT_NE(r.err.find(reason), std::string::npos) << name << ": " << r.err;
    EXPECT_NE(r.err.find(kSettingsError), std::string::npos) << name << ": " << r.err;
    EXPECT_EQ(GameFiles(name), before) << name;
  }

  // The game folder without the patch run's lock file.
  std::map<std::string, std::string> GameFiles(const std::string& name) const {
    auto tree = test::Tree(game(name));
    tree.erase("kestrune.lock");
    return tree;
  }

  // The settings document as a thief with `key` signs it, at a serial above every one before.
  void SignSettingsAs(const fs::path& www, const std::string& key) {
    const fs::path settings = www / "pts/Settings.xml";
    fs::remove(settings.string() + ".minisig");
    Minisign(key, settings, "file:Settings.xml serial:9999 time:" + Now());
  }

  void Minisign(const std::string& key, const fs::path& file, const std::string& comment,
                const std::string& signature = "") {
    const std::string out = signature.empty() ? file.string() + ".minisig" : signature;
    ASSERT_EQ(test::CommandStatus("minisign -S -s '" + Key(key, "key") + "' -m '" + file.string() +
                                  "' -x '" + out + "' -t '" + comment + "'"),
              0);
  }

  static std::string Now() { return std::to_string(std::time(nullptr)); }
  std::string KeyLine(const std::string& name) const {
    const std::string pub = ReadFile(Key(name, "pub"));
    const std::size_t line = pub.find('\n') + 1;
    return pub.substr(line, pub.find('\n', line) - line);
  }
  std::string Key(const std::string& name, const std::string& ext) const {
    return (tmp.path() / (name + "." + ext)).string();
  }
  fs::path release() const { return tmp.path() / "release"; }
  fs::path published() const { return tmp.path() / "published"; }
  fs::path www() const { return tmp.path() / "www"; }
  fs::path game(const std::string& name) const { return tmp.path() / "game" / name; }
  // The keys document launcher `name` kept; empty when none.
  std::string Kept(const std::string& name) const {
    const fs::path folder = tmp.path() / "config" / name / "KestruneUpdaterPts" / "Settings";
    std::vector<fs::path> kept;
    if (fs::exists(folder)) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string file = entry.path().filename().string();
        if (file.starts_with("keys-") && file.ends_with(".xml")) kept.push_back(entry.path());
      }
    }
    EXPECT_LE(kept.size(), 1u) << "one kept document for one set of roots";
    return kept.empty() ? std::string() : ReadFile(kept[0].string());
  }

  test::TempDir tmp;
  std::unique_ptr<test::NginxServer> nginx;
};

TEST_F(KeysDrillTest, LaunchersFollowRotationRevocationAndRootRotationWithoutAGap) {
  // Set-up: three roots, 2 of 3; the first online key.
  KeysCommand("init",
              {"--root", Key("root1", "pub"), "--root", Key("root2", "pub"), "--root",
               Key("root3", "pub"), "--threshold", "2", "--signing-key", Key("online1", "pub"),
               "--sign-with", Key("root1", "key"), "--sign-with", Key("root2", "key")});
  Release("release 1", "online1");
  ExpectUpToDate("every-day", "release 1");
  ExpectUpToDate("away", "release 1");
  EXPECT_EQ(Kept("away"), ReadFile((published() / "pts/keys/1.xml").string()));

  {
    SCOPED_TRACE("a host without the keys document");
    Serve([](const fs::path& www) { fs::remove(www / "pts/keys.xml"); });
    ExpectRefused("first-start", "HTTP 404 Not Found (" + nginx->Url("/pts/keys.xml") + ")");
  }
  {
    SCOPED_TRACE("a keys document signed by one root of the three is refused");
    Serve([](const fs::path& www) {
      const fs::path signatures = www / "pts/keys.xml.minisig";
      const std::string both = ReadFile(signatures.string());
      WriteFile(signatures.string(), both.substr(0, both.find("untrusted comment:", 1)));
    });
    ExpectRefused("first-start", "is not signed by enough of the roots");
    EXPECT_EQ(Kept("first-start"), "");
  }

  // Rotation with an overlap: both keys, then the new key signs; no launcher is refused.
  KeysCommand("add", {"--signing-key", Key("online2", "pub"), "--sign-with", Key("root1", "key"),
                      "--sign-with", Key("root3", "key")});
  Serve();
  ExpectUpToDate("every-day", "release 1");
  Release("release 2", "online2");
  ExpectUpToDate("every-day", "release 2");

  // The first key is stolen: revoked, and what it signs is refused from the next start.
  KeysCommand("revoke", {"--signing-key", Key("online1", "pub"), "--sign-with", Key("root2", "key"),
                         "--sign-with", Key("root3", "key")});
  Serve();
  ExpectUpToDate("every-day", "release 2");
  {
    SCOPED_TRACE("the stolen key's correctly signed settings");
    Serve([this](const fs::path& www) { SignSettingsAs(www, "online1"); });
    ExpectRefused("every-day", "Settings.xml.minisig: the signature was made by another key");
  }
  {
    SCOPED_TRACE("the thief replays the keys document that still lists the stolen key");
    Serve([this](const fs::path& www) {
      for (const char* ext : {"", ".minisig"}) {
        fs::copy_file(www / ("pts/keys/2.xml" + std::string(ext)),
                      www / ("pts/keys.xml" + std::string(ext)),
                      fs::copy_options::overwrite_existing);
      }
      SignSettingsAs(www, "online1");
    });
    ExpectRefused("every-day", "keys document 2 is older than the accepted 3");
  }

  // Two root rotations: {root3, root4} 2 of 2, then {root5} alone.
  KeysCommand("rotate-root", {"--root", Key("root3", "pub"), "--root", Key("root4", "pub"),
                              "--threshold", "2", "--sign-with", Key("root2", "key"), "--sign-with",
                              Key("root3", "key"), "--sign-with", Key("root4", "key")});
  KeysCommand("rotate-root", {"--root", Key("root5", "pub"), "--threshold", "1", "--sign-with",
                              Key("root3", "key"), "--sign-with", Key("root4", "key"),
                              "--sign-with", Key("root5", "key")});
  Release("release 3", "online2");
  // Kept document 1 since release 1: it walks 2, 3 and 4 to accept 5.
  ExpectUpToDate("away", "release 3");
  EXPECT_EQ(Kept("away"), ReadFile((published() / "pts/keys/5.xml").string()));
  ExpectUpToDate("every-day", "release 3");
  // Built with the first roots and never started: the same walk from nothing kept.
  ExpectUpToDate("first-start", "release 3");

  {
    SCOPED_TRACE("a host that would have the launcher walk without end");
    Serve([](const fs::path& www) {
      std::string keys = ReadFile((www / "pts/keys.xml").string());
      keys.replace(keys.find("serial=\"5\""), 10, "serial=\"9999999\"");
      WriteFile((www / "pts/keys.xml").string(), keys);
    });
    ExpectRefused("every-day", "keys document 9999999 is more than 1000 documents after 5");
  }
  {
    SCOPED_TRACE("a signing key past its expiry");
    Serve([this](const fs::path& www) {
      std::string keys = ReadFile((www / "pts/keys.xml").string());
      keys.replace(keys.find("serial=\"5\""), 10, "serial=\"6\"");
      keys.replace(
          keys.find("</keys>"), 7,
          "  <signingKey key=\"" + KeyLine("late") + "\" expires=\"2020-01-01\"/>\n</keys>");
      WriteFile((www / "pts/keys.xml").string(), keys);
      fs::remove(www / "pts/keys.xml.minisig");
      Minisign("root5", www / "pts/keys.xml", "file:keys.xml serial:6 time:" + Now());
      SignSettingsAs(www, "late");
    });
    ExpectRefused("every-day", "which expired on 2020-01-01");
  }
}

}  // namespace
}  // namespace kestrune

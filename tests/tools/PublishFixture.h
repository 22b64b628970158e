#pragma once
// What the end-to-end tests of kestrune-publish share: a release folder, an output folder that a
// real nginx serves, a game folder for the real launcher, the real minisign to check signatures,
// and game-like data.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "NginxServer.h"
#include "TestSupport.h"
#include "sign/Minisign.h"
#include "sign/ReleaseStamp.h"
#include "xml/XmlDocument.h"

namespace kestrune {

namespace fs = std::filesystem;

// Where and when each output file was last written.
inline std::map<std::string, std::pair<ino_t, std::int64_t>> Stamps(const fs::path& root) {
  std::map<std::string, std::pair<ino_t, std::int64_t>> stamps;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (e.is_regular_file() && ::stat(e.path().c_str(), &st) == 0) {
      stamps[e.path().lexically_relative(root).generic_string()] = {
          st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    }
  }
  return stamps;
}

// Every folder and file under `root`, with the content and stamps of the files.
inline std::pair<std::set<std::string>, std::map<std::string, std::string>> Snapshot(
    const fs::path& root) {
  std::set<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    paths.insert(e.path().lexically_relative(root).generic_string());
  }
  std::map<std::string, std::string> files = test::Tree(root);
  for (const auto& [name, stamp] : Stamps(root)) {
    files[name] += "|" + std::to_string(stamp.first) + "|" + std::to_string(stamp.second);
  }
  return {paths, files};
}

// The names a patch list holds.
inline std::set<std::string> ListNames(const fs::path& list) {
  XmlDocument doc;
  doc.Parse(test::ReadFile(list.string()));
  std::vector<XmlElement> archives;
  doc.Root().FindElements("archive", archives);
  std::set<std::string> names;
  for (const XmlElement& a : archives) names.insert(a.Attribute("filename"));
  return names;
}

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& p : {release(), out(), game()}) fs::create_directories(p);
    test::NginxServer::Options options;
    options.root = out();
    options.serverDirectives =
        "    access_log " + test::NginxQuote(accessLog().string()) + " combined;";
    nginx = std::make_unique<test::NginxServer>(tmp.path() / "nginx", options);
    ASSERT_TRUE(nginx->running());
  }

  fs::path release() const { return tmp.path() / "release"; }
  fs::path out() const { return tmp.path() / "out"; }
  fs::path game() const { return tmp.path() / "game"; }
  fs::path accessLog() const { return tmp.path() / "access.log"; }

  // The files/ requests nginx logged since the last call, as "PATH STATUS", in order.
  std::vector<std::string> Fetched() {
    const std::string text = test::ReadFile(accessLog().string());
    const std::regex request("\"GET /files/([^ ]+) HTTP/[0-9.]+\" ([0-9]+)");
    std::vector<std::string> fetched;
    for (auto it =
             std::sregex_iterator(text.begin() + static_cast<long>(logSeen), text.end(), request);
         it != std::sregex_iterator(); ++it) {
      fetched.push_back((*it)[1].str() + " " + (*it)[2].str());
    }
    logSeen = text.size();
    return fetched;
  }

  void Put(const std::string& name, const std::string& bytes) {
    const fs::path path = release() / name;
    fs::create_directories(path.parent_path());
    test::WriteFile(path.string(), bytes);
  }

  // Root reads every folder: then the run drops its privileges, so that modes can refuse.
  test::ChildResult Publish(std::vector<std::string> extra = {}, bool unprivileged = false,
                            const fs::path& from = {}) {
    std::vector<std::string> argv = {KESTRUNE_PUBLISH, (from.empty() ? release() : from).string(),
                                     out().string(), "--base-url", nginx->Url("")};
    if (unprivileged && ::geteuid() == 0) {
      argv.insert(argv.begin(),
                  {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
      ReadableToOthers(tmp.path());
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    return test::RunChild(argv, tmp.path(), {}, tmp.path());
  }

  // Under umask 077 all the test made is root's alone: others may read what its owner may, so
  // that only the entries a case made unreadable refuse the unprivileged run.
  static void ReadableToOthers(const fs::path& root) {
    const auto widen = [](const fs::path& path, const fs::file_status status) {
      if (fs::is_symlink(status) ||
          (status.permissions() & fs::perms::owner_read) == fs::perms::none) {
        return;
      }
      fs::perms add = fs::perms::group_read | fs::perms::others_read;
      if (fs::is_directory(status)) add |= fs::perms::group_exec | fs::perms::others_exec;
      fs::permissions(path, add, fs::perm_options::add);
    };
    widen(root, fs::symlink_status(root));
    for (const auto& e : fs::recursive_directory_iterator(root))
      widen(e.path(), e.symlink_status());
  }

  // `env` adds to the launcher's environment (a public key, for one).
  test::ChildResult Launch(std::map<std::string, std::optional<std::string>> env = {}) {
    env.insert({{"KESTRUNE_HEADLESS", "1"},
                {"KESTRUNE_SETTINGS_HOST", "127.0.0.1:" + std::to_string(nginx->port())},
                {"XDG_CONFIG_HOME", (tmp.path() / "config").string()}});
    return test::RunChild({KESTRUNE_UPDATER}, game(), env, tmp.path());
  }

  test::TempDir tmp;
  std::unique_ptr<test::NginxServer> nginx;
  std::size_t logSeen = 0;
};

// Signing: key files the minisign tool takes, and signatures it verifies.
class SigningTest : public PublishTest {
 protected:
  std::string pub() const { return tmp.file("demo.pub"); }
  std::string key() const { return tmp.file("demo.key"); }

  // Without a passphrase in the environment unless `env` gives one.
  test::ChildResult Keygen(std::vector<std::string> args,
                           std::map<std::string, std::optional<std::string>> env = {},
                           std::vector<std::string> wrapper = {}) {
    env.emplace("KESTRUNE_SIGN_PASSPHRASE", std::nullopt);
    std::vector<std::string> argv = wrapper;
    argv.push_back(KESTRUNE_PUBLISH);
    argv.push_back("keygen");
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunChild(argv, tmp.path(), env, tmp.path());
  }

  // The real minisign's verdict on `file` and its signature; its output names the comment.
  test::ChildResult MinisignVerify(const std::string& file, const std::string& signature) {
    return test::RunChild({"/usr/bin/minisign", "-V", "-p", pub(), "-m", file, "-x", signature},
                          tmp.path(), {}, tmp.path());
  }

  // The stamp of `signature` over `file`, checked by the project's own verifier.
  minisign::ReleaseStamp Stamp(const std::string& file, const std::string& signature) {
    const std::string comment = minisign::Verify(minisign::ParsePublicKey(test::ReadFile(pub())),
                                                 test::ReadFile(signature), test::ReadFile(file));
    const auto stamp = minisign::ParseReleaseStamp(comment);
    if (!stamp) throw std::runtime_error("not a release stamp: " + comment);
    return *stamp;
  }

  // Each of `signed_` (file, its signature, the name the stamp must give) verifies with
  // minisign and with Verify, with the serial `serial`.
  void ExpectSigned(const std::vector<std::array<std::string, 3>>& signed_, std::uint64_t serial) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (const auto& [file, signature, name] : signed_) {
      SCOPED_TRACE(signature);
      const test::ChildResult verified = MinisignVerify(file, signature);
      EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
      EXPECT_NE(verified.out.find("Trusted comment: file:" + name +
                                  " serial:" + std::to_string(serial) + " time:"),
                std::string::npos)
          << verified.out;
      const minisign::ReleaseStamp stamp = Stamp(file, signature);
      EXPECT_EQ(stamp.file, name);
      EXPECT_EQ(stamp.serial, serial);
      EXPECT_LE(std::abs(stamp.time - now), 600);
    }
  }
};

// Game-like data: 64 KiB blocks, some text that compresses, some noise that does not.
inline std::string GameLike(std::size_t blocks, unsigned seed) {
  std::string data;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b % 3 == 2) {
      data += test::Bytes(64 << 10, seed * 1000 + static_cast<unsigned>(b));
    } else {
      std::string text;
      for (std::size_t i = 0; text.size() < (64 << 10); ++i) {
        text += "item " + std::to_string((i * 7 + b + seed) % 977) + " = { level " +
                std::to_string(i % 60) + " }\n";
      }
      data += text.substr(0, 64 << 10);
    }
  }
  return data;
}

// `data` with every `every`-th 64 KiB block rewritten.
inline std::string ChangeBlocks(std::string data, std::size_t every, unsigned seed) {
  for (std::size_t at = 0; at < data.size(); at += every * (64 << 10)) {
    const std::string noise = test::Bytes(std::min<std::size_t>(4096, data.size() - at), seed++);
    data.replace(at, noise.size(), noise);
  }
  return data;
}

inline std::string Crc32Of(const fs::path& file) {
  std::string out = test::CommandOutput(
      std::string(test::kHostPython3) +
      " -c 'import sys,zlib; "
      "print(\"%08X\" % (zlib.crc32(open(sys.argv[1],\"rb\").read()) & 0xFFFFFFFF))' '" +
      file.string() + "'");
  return out.substr(0, 8);
}

}  // namespace kestrune

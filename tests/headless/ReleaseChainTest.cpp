// Players several releases behind, end to end: four releases published one after the other
// into one folder, each keeping the chains of the three before, served by nginx; the console
// launcher brings each older release to the last by the cheapest route of deltas and steps.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "NginxServer.h"
#include "TestSupport.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

TEST(ReleaseChain, EachOlderReleaseComesByItsChainAndNeverByTheWholeFile) {
  test::TempDir tmp;
  const fs::path www = tmp.path() / "www", log = tmp.path() / "access.log";
  test::NginxServer::Options options;
  options.root = www;
  options.serverDirectives = "    access_log " + log.string() + " sent;";
  options.httpDirectives = "  log_format sent '$body_bytes_sent $uri';";
  test::NginxServer nginx(tmp.path() / "nginx", options);
  ASSERT_TRUE(nginx.running());

  // Four releases of one file, each changing a few blocks of the one before.
  std::vector<std::string> content{test::Bytes(2 << 20, 40)};
  for (unsigned release = 1; release < 4; ++release) {
    content.push_back(content.back());
    for (unsigned block = 0; block < 4; ++block) {
      content.back().replace((release * 97 + block * 113) % 512 * 4096, 4096,
                             test::Bytes(4096, 40 + 10 * release + block));
    }
  }
  const auto folder = [&](std::size_t release) {
    return tmp.path() / ("release" + std::to_string(release + 1));
  };
  for (std::size_t release = 0; release < content.size(); ++release) {
    fs::create_directories(folder(release) / "data");
    test::WriteFile((folder(release) / "data" / "big.pak").string(), content[release]);
    const test::ChildResult published =
        test::RunChild({KESTRUNE_PUBLISH, "--base-url", nginx.Url(""), "-0", "--delta-releases",
                        "3", folder(release).string(), www.string()},
                       tmp.path(), {}, tmp.path());
    ASSERT_EQ(published.exitCode, 0) << published.err;
  }

  // From each older release: what comes, by the names nginx served.
  const std::map<std::size_t, std::vector<std::string>> routes = {
      {0, {".zst", ".zst", ".zst"}}, {1, {".zst", ".zst"}}, {2, {".zst"}}};
  for (const auto& [release, route] : routes) {
    SCOPED_TRACE("from release " + std::to_string(release + 1));
    const fs::path game = tmp.path() / ("game" + std::to_string(release + 1));
    fs::create_directories(game / "data");
    test::WriteFile((game / "data" / "big.pak").string(), content[release]);
    const std::size_t seen = fs::exists(log) ? test::Lines(test::ReadFile(log.string())).size() : 0;
    const test::ChildResult run =
        test::RunChild({KESTRUNE_UPDATER}, game,
                       {{"KESTRUNE_HEADLESS", "1"},
                        {"KESTRUNE_SETTINGS_HOST", "127.0.0.1:" + std::to_string(nginx.port())},
                        {"XDG_CONFIG_HOME", (tmp.path() / "config").string()}},
                       tmp.path());
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(test::ReadFile((game / "data" / "big.pak").string()) == content.back());
    const std::vector<std::string> lines = test::Lines(test::ReadFile(log.string()));
    std::vector<std::string> fetched;
    for (std::size_t line = seen; line < lines.size(); ++line) {
      std::istringstream words(lines[line]);
      std::uint64_t bytes = 0;
      std::string uri;
      words >> bytes >> uri;
      if (uri.find("/files/") == std::string::npos) continue;
      fetched.push_back(uri.substr(uri.rfind('.')));
      EXPECT_LT(bytes, 100'000u) << uri << ": a few changed blocks";
    }
    EXPECT_EQ(fetched, route) << test::ReadFile(log.string());
    EXPECT_EQ(std::distance(fs::directory_iterator(game / "data"), fs::directory_iterator()), 1)
        << "no hop nor output between is left";
  }
}

}  // namespace
}  // namespace kestrune

// A game file far larger than any one Zstandard window, brought to its next release by a delta
// from a real nginx, with the launcher's own memory capped.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "NginxServer.h"
#include "TestSupport.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kBigSize = (std::uint64_t{4} << 30) + 12345;
// Several passes over 4 GiB each: generous, for a loaded machine.
constexpr std::chrono::minutes kLimit{10};

void WriteAt(const fs::path& path, std::uint64_t offset, const std::string& bytes) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadAt(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(length, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(length));
  return bytes;
}

// Sparse, so that it is made in a moment: distinct content in 1 MiB islands over 4 GiB.
void MakeOldRelease(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).close();
  fs::resize_file(file, kBigSize);
  for (unsigned i = 0; i < 64; ++i) WriteAt(file, i * (kBigSize / 64), Bytes(kMiB, 100 + i));
}

// Blocks changed all over, and 64 MiB that held islands moved 2 GiB further.
void MakeNewRelease(const fs::path& old, const fs::path& file) {
  fs::create_directories(file.parent_path());
  test::CommandOutput("cp --sparse=always " + test::ShellQuote(old.string()) + " " +
                      test::ShellQuote(file.string()));
  for (unsigned i = 0; i < 200; ++i) {
    WriteAt(file, (i * 21474836ull) / 4096 * 4096, Bytes(4096, 7000 + i));
  }
  const std::uint64_t from = 10 * (kBigSize / 64) - kMiB;
  WriteAt(file, from + (std::uint64_t{2} << 30), ReadAt(old, from, 64 * kMiB));
}

TEST(BigFileDelta, AFourGigabyteFileComesByDeltaWithTheLaunchersMemoryCapped) {
  test::TempDir tmp;
  const fs::path one = tmp.path() / "one", two = tmp.path() / "two", www = tmp.path() / "www";
  const fs::path game = tmp.path() / "game";
  MakeOldRelease(one / "data" / "big.pak");
  MakeNewRelease(one / "data" / "big.pak", two / "data" / "big.pak");
  test::WriteFile((one / "small.txt").string(), "unchanged");
  test::WriteFile((two / "small.txt").string(), "unchanged");

  test::NginxServer::Options options;
  options.root = www;
  options.serverDirectives = "    access_log " + (tmp.path() / "access.log").string() + " sent;";
  options.httpDirectives = "  log_format sent '$body_bytes_sent $uri';";
  test::NginxServer nginx(tmp.path() / "nginx", options);
  ASSERT_TRUE(nginx.running());
  // Release two alone, with its delta from release one; the fastest preset, since packing 4 GiB
  // is not what this is about.
  const test::ChildResult published =
      test::RunChild({KESTRUNE_PUBLISH, "--base-url", nginx.Url(""), "-0", "--delta-from",
                      one.string(), two.string(), www.string()},
                     tmp.path(), {}, tmp.path(), kLimit);
  ASSERT_EQ(published.exitCode, 0) << published.err;
  fs::create_directories(game);
  test::CommandOutput("cp -r --sparse=always " + test::ShellQuote((one / ".").string()) + " " +
                      test::ShellQuote(game.string()));

  // The data limit counts the heap, stacks and every private writable map, not the page cache
  // behind the mapped old file.
  std::string prlimit = test::CommandOutput("command -v prlimit");
  prlimit.erase(prlimit.find_last_not_of('\n') + 1);
  const test::ChildResult run = test::RunChild(
      {prlimit, "--data=" + std::to_string(256 * kMiB), "--", KESTRUNE_UPDATER}, game,
      {{"KESTRUNE_HEADLESS", "1"},
       {"KESTRUNE_SETTINGS_HOST", "127.0.0.1:" + std::to_string(nginx.port())},
       {"XDG_CONFIG_HOME", (tmp.path() / "config").string()}},
      tmp.path(), kLimit);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(
      test::CommandOutput("cmp " + test::ShellQuote((game / "data" / "big.pak").string()) + " " +
                          test::ShellQuote((two / "data" / "big.pak").string()) + " && echo same"),
      "same\n");
  // Only the delta came, and it is small: the changed blocks, and the moved island found where
  // it was.
  const std::string log = test::ReadFile((tmp.path() / "access.log").string());
  EXPECT_EQ(log.find("big.pak.lzma"), std::string::npos) << log;
  std::istringstream lines(log);
  std::uint64_t bytes = 0, deltaBytes = 0;
  for (std::string uri; lines >> bytes >> uri;) {
    if (uri.find("big.pak.") != std::string::npos && uri.ends_with(".zst")) deltaBytes += bytes;
  }
  EXPECT_GT(deltaBytes, 0u) << log;
  EXPECT_LT(deltaBytes, 3 * kMiB / 2) << log;
}

}  // namespace
}  // namespace kestrune

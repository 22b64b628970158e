// A .lzma unpacked while it arrives: what the accepted body decodes to is installed, checked as
// after a download, whatever started over before; a bad body is refused with its download gone;
// a cancelled one leaves the target, the download and no temporary.

#include "FollowedInstall.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "BodyWriter.h"
#include "CheckedInstall.h"
#include "GameLike.h"
#include "TestSupport.h"
#include "http/DownloadPool.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture giving each test a fresh temporary folder. The folder holds a target "game.pak" that
// reads "old", a game-like content with its lzma stream, and an entry vouching for both; body and
// writer feed Download().
class FollowedInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed seed of 7 makes every run produce the same content, so the lzma stream and the
    // digests are the same each time.
    std::mt19937 random(7);
    content = test::GameLike(16, random);  // 1 MiB
    const std::string probe = tmp.file("probe");
    test::WriteFile(probe, content);
    // The stream comes from an outside xz rather than the code under test, so the decoder is
    // checked against an independent encoder; the path goes through HostPath because the shell
    // runs the command.
    lzma = test::CommandOutput("xz --format=lzma -1 -c '" + test::HostPath(probe) + "'");
    // The stream must exceed 1000 bytes, since the first test holds back exactly its last 1000
    // bytes.
    ASSERT_GT(lzma.size(), 1000u);
    entry.filename = "game.pak";
    // The checksums come from independent helpers, so a fault in the installer's own hashing
    // cannot confirm itself.
    entry.original = test::IndependentCrc(probe);
    entry.size = content.size();
    entry.sha256 = test::IndependentSha256(probe);
    // packed is the exact stream length, and InstallFollowed is handed it as the body's expected
    // length.
    entry.packed = lzma.size();
    // "old" marks an untouched target: the tests read it back to tell whether anything was
    // installed.
    test::WriteFile(Target(), "old");
  }

  std::string Target() const { return tmp.file("game.pak"); }
  std::string Download() const { return tmp.file("game.pak.lzma"); }
  // The follower decodes into this name, and every test requires it gone whatever the outcome.
  bool TemporaryLeft() const { return fs::exists(Target() + "~kestrune.tmp"); }

  // InstallFollowed on a thread of its own, as the unpack queue runs it.
  std::future<bool> Follow() {
    return std::async(std::launch::async, [this] {
      // A default stop_token never requests a stop, so only the body's acceptance, cancellation or
      // failure ends the follower.
      return InstallFollowed(tmp.path().string(), entry, body, entry.packed, std::stop_token());
    });
  }

  // Waits (bounded) until the follower has written at least `size` bytes of decoded data.
  bool Decoded(std::uintmax_t size) const {
    // Polls up to 1000 times with 10 ms sleeps, roughly ten seconds, before reporting false.
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      // The non-throwing file_size returns static_cast<uintmax_t>(-1) while the temporary is
      // missing, which would pass the size test, so ec must also be clear.
      if (fs::file_size(Target() + "~kestrune.tmp", ec) >= size && !ec) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  test::TempDir tmp;
  std::string content;
  std::string lzma;
  PatchEntry entry;
  // Members initialise in declaration order, so tmp exists before Download() is called for body
  // and writer.
  GrowingBody body{Download()};
  test::BodyWriter writer{body, Download()};
};

TEST_F(FollowedInstallTest, TheAcceptedBodyIsInstalledAfterDecodingAsItArrived) {
  auto follower = Follow();
  // A first start whose bytes are no stream at all, then a fresh one: the follower starts over.
  writer.StartOver();
  // These 100000 bytes are not an lzma stream; after the second StartOver the follower must drop
  // whatever it made of them, or the result could not equal content.
  writer.Write(test::Bytes(100000, 3));
  writer.StartOver();
  // The last 1000 bytes are held back so decoding can be seen to begin before the body is
  // complete.
  const std::size_t most = lzma.size() - 1000;
  for (std::size_t at = 0; at < most; at += 65536)
    writer.Write(lzma.substr(at, std::min<std::size_t>(65536, most - at)));
  ASSERT_TRUE(Decoded(1)) << "decoded before the last bytes came";
  writer.Write(lzma.substr(most));
  writer.Arrive();
  ASSERT_TRUE(Decoded(content.size()));
  // Even fully decoded and arrived, nothing is installed before Accept: the follower still waits
  // and the target still reads "old".
  EXPECT_EQ(follower.wait_for(100ms), std::future_status::timeout) << "arrived, not accepted";
  EXPECT_EQ(test::ReadFile(Target()), "old");
  body.Accept();

  EXPECT_TRUE(follower.get());
  EXPECT_TRUE(test::ReadFile(Target()) == content);
  EXPECT_FALSE(fs::exists(Download()));
  EXPECT_FALSE(TemporaryLeft());
  // This shows the follower read the body while it grew rather than only after arrival.
  EXPECT_GT(body.ReadBeforeArrival(), 0);
}

TEST_F(FollowedInstallTest, AnAcceptedBadBodyIsRefusedAndItsDownloadRemoved) {
  const struct {
    const char* what;
    std::function<void(std::string&, PatchEntry&)> spoil;
  } cases[] = {
      {"a byte changed in the middle",
       [](std::string& bytes, PatchEntry&) { bytes[bytes.size() / 2] ^= 0x55; }},
      {"a body of another length than the list says",
       [](std::string&, PatchEntry& e) { *e.packed += 1; }},
      {"another file's data", [](std::string&, PatchEntry& e) { e.original = "00000000"; }},
  };
  // Each case starts from the unspoilt entry, so one case's change never carries into the next.
  const PatchEntry vouched = entry;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    entry = vouched;
    std::string bytes = lzma;
    c.spoil(bytes, entry);
    // Each case gets a fresh body and writer, since a refusal removes the download.
    GrowingBody spoilt(Download());
    test::BodyWriter spoiler(spoilt, Download());
    auto follower = std::async(std::launch::async, [&] {
      return InstallFollowed(tmp.path().string(), entry, spoilt, entry.packed, std::stop_token());
    });
    spoiler.StartOver();
    spoiler.Write(bytes);
    spoiler.Arrive();
    spoilt.Accept();
    // Every case throws only once accepted, including a wrong expected length and a wrong original
    // checksum.
    EXPECT_THROW(follower.get(), ContentRefused);
    EXPECT_EQ(test::ReadFile(Target()), "old");
    EXPECT_FALSE(fs::exists(Download()));
    EXPECT_FALSE(TemporaryLeft());
  }
}

TEST_F(FollowedInstallTest, ACancelledBodyLeavesTheTargetAndTheDownload) {
  // Cancellation is tried both halfway through the body and after it fully arrived.
  for (const bool arrived : {false, true}) {
    SCOPED_TRACE(arrived ? "cancelled once arrived" : "cancelled while it arrives");
    {
      GrowingBody cancelled(Download());
      test::BodyWriter partial(cancelled, Download());
      auto follower = std::async(std::launch::async, [&] {
        return InstallFollowed(tmp.path().string(), entry, cancelled, entry.packed,
                               std::stop_token());
      });
      partial.StartOver();
      partial.Write(lzma.substr(0, lzma.size() / 2));
      if (arrived) {
        partial.Write(lzma.substr(lzma.size() / 2));
        partial.Arrive();
      }
      cancelled.Cancel();
      EXPECT_FALSE(follower.get()) << "left to be unpacked from its download";
      EXPECT_EQ(test::ReadFile(Target()), "old");
      // Before arrival the kept file sits under PartialPath; after arrival it sits under the
      // download's own name.
      EXPECT_TRUE(fs::exists(arrived ? Download() : PartialPath(Download())));
      EXPECT_FALSE(TemporaryLeft());
    }
    // Once the writer closed it.
    fs::remove(Download());
    fs::remove(PartialPath(Download()));
  }
}

}  // namespace
}  // namespace kestrune

// The self-update worker against a scripted loopback server, and the hand-over on its own,
// with a fake launcher that records what they ask of the window.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "Platform.h"
#include "TestSupport.h"
#include "UiThread.h"
#include "VersionDownloaderThread.h"

#ifdef _WIN32
#include "WindowsSupport.h"
#else
#include "ResourceLimit.h"
#endif

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::ReadFile;
using test::WriteFile;

// `size` bytes that this system would run: an ELF header (Windows: "MZ"), then reproducible
// noise.
std::string LauncherBytes(std::size_t size, unsigned seed) {
#ifdef _WIN32
  // The two-byte "MZ" prefix counts toward `size`, so the result is exactly `size` bytes long:
  // size 1000000 gives "MZ" followed by 999998 bytes of noise.
  return "MZ" + Bytes(size - 2, seed);
#else
  // The literal is split after "\x7f" because a hex escape would otherwise swallow the following
  // "E", which is itself a hex digit. The four magic bytes count toward `size`, so Bytes supplies
  // only size - 4.
  return "\x7f"
         "ELF" +
         Bytes(size - 4, seed);
#endif
}

// How the launcher joins its paths, and this program's file name.
#ifdef _WIN32
constexpr const char* kSeparator = "\\";
// RunInstaller is expected to report this test binary, the program actually running, by this file
// name.
constexpr const char* kTestProgram = "selfupdate_tests.exe";
#else
constexpr const char* kSeparator = "/";
constexpr const char* kTestProgram = "selfupdate_tests";
#endif

// What sha256sum says of `bytes`.
std::string Sha256Sum(const test::TempDir& tmp, const std::string& bytes) {
  // The digest comes from the external sha256sum command rather than from the code under test. Its
  // output starts with the 64 hex digits, followed by a separator and the file name, so substr(0,
  // 64) keeps just the digest.
  const std::string path = tmp.file("to-hash");
  WriteFile(path, bytes);
  return test::CommandOutput("sha256sum '" + test::HostPath(path) + "'").substr(0, 64);
}

// Logs the calls in order ("busy", "idle", "status N", "show N" with the code shown, "file W",
// "total W", "close") and keeps the bars and the gate as the window would.
class FakeLauncher : public LauncherInterface {
 public:
  const LauncherSettings& settings() const override { return settings_; }
  UiThread& uiThread() override { return ui; }
  // Only remembers the code. ShowStatus logs whatever code was set last, so a "show N" entry tells
  // which status the window would have displayed at that moment.
  void setStatus(std::int32_t code) override {
    code_ = code;
    Log("status " + std::to_string(code));
  }
  std::int32_t getLanguage() const override { return 1; }
  void StoreCritical(std::int32_t) override { Log("critical"); }
  // Signatures are the headless tests' (a keyed launcher); no test here gives a key.
  std::uint64_t AcceptSerial(std::uint64_t) override { return 0; }
  // code_ is read at call time, so "show -1" in the log would reveal a ShowStatus that came before
  // any setStatus.
  void ShowStatus() override { Log("show " + std::to_string(code_.load())); }
  void SetStatusText(const std::string& text) override { Log("text " + text); }
  // The idle and busy layouts open and close the update gate, as the window would. Tests read
  // canUpdate after the run to see where the gate was left.
  void ApplyIdleLayout() override {
    canUpdate = true;
    Log("idle");
  }
  void ApplyBusyLayout() override {
    canUpdate = false;
    Log("busy");
  }
  void SetCanUpdate(bool value) override { canUpdate = value; }
  // The current width is stored so the worker can read it back through BarWidth. Every File width
  // is also kept in order in fileWidths, so a test can inspect the width reached before the final
  // reset.
  void SetBarWidth(Bar bar, float width) override {
    (bar == Bar::File ? fileWidth : totalWidth) = width;
    if (bar == Bar::File) fileWidths.push_back(width);
    // std::to_string prints a float with six decimals, which is why the expected entries read
    // "file 0.000000" and "total 409.000000".
    Log((bar == Bar::File ? "file " : "total ") + std::to_string(width));
  }
  float BarWidth(Bar bar) const override { return bar == Bar::File ? fileWidth : totalWidth; }
  void ShowMessage(const std::string&) override { Log("message"); }
  void StartClient() override { Log("client"); }
  void CloseWindow() override { Log("close"); }

  // Returns a copy taken under the lock, so the caller can walk it while other threads keep
  // appending.
  std::vector<std::string> Log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }
  // Searches a snapshot of the log; returns true if the entry was logged at least once.
  bool Logged(const std::string& entry) const {
    for (const std::string& e : Log()) {
      if (e == entry) return true;
    }
    return false;
  }

  // These members are public so that the fixture can fill the settings directly and tests can read
  // the bars and the gate.
  LauncherSettings settings_;
  // Run drives this with ServeUntil on the test thread until the worker reports that it has
  // finished.
  PlainUiThread ui;
  // The widths are atomic because the loopback server's script polls fileWidth while the worker
  // sets it. The value -1 means no width has been set yet.
  std::atomic<float> fileWidth{-1};
  std::atomic<float> totalWidth{-1};
  std::vector<float> fileWidths;
  std::atomic<bool> canUpdate{false};

 private:
  // mutex_ keeps appends and the snapshots taken by the public Log() from racing each other.
  void Log(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(entry);
  }
  std::atomic<std::int32_t> code_{-1};
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
};

class VersionDownloaderTest : public ::testing::Test {
 protected:
  // currentUpdaterVersion 1 is below version 2, so the worker sees a newer launcher and downloads
  // it. The not-newer test raises the current version to 2 to take the other path.
  void SetUp() override {
    profile = tmp.path() / "profile";
    fs::create_directories(profile);
    launcher.settings_.currentUpdaterVersion = 1;
    launcher.settings_.version = 2;
    launcher.settings_.exeName = "KestruneUpdater.exe";
    // The worker writes into dirUserProfile. A fresh subfolder of the temp dir means Listing sees
    // only what the run left behind.
    launcher.settings_.dirUserProfile = profile.string();
  }

  // Runs the worker to its end, serving its steps; the hand-over only records the file.
  void Run(const std::string& url) {
    launcher.settings_.updaterURL = url;
    auto worker = std::make_shared<VersionDownloader>(launcher);
    // The hand-over is replaced so that no script runs. It snapshots the downloaded file, the
    // total bar and the folder listing at that instant, because the steps after the hand-over
    // reset both bars.
    worker->handOver = [this] {
      handedOver = true;
      atHandOver = ReadFile((profile / "KestruneUpdater.exe").string());
      totalAtHandOver = launcher.totalWidth;
      profileAtHandOver = Listing();
    };
    worker->Start();
    // Returns only after worker->Finished() is true, so every UI call the worker made has been
    // served by the time the test asserts.
    launcher.ui.ServeUntil([&] { return worker->Finished(); });
  }

  // The names are sorted so that comparisons do not depend on the order in which the directory is
  // listed.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(profile))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir tmp;
  fs::path profile;
  FakeLauncher launcher;
  bool handedOver = false;
  std::string atHandOver;
  // A value of -1 means the hand-over never ran.
  float totalAtHandOver = -1;
  std::vector<std::string> profileAtHandOver;
};

TEST_F(VersionDownloaderTest, DownloadFollowsTheFileBarAndReplacesAnEarlierFile) {
  // The size matches the Content-Length the server declares below.
  const std::string body = LauncherBytes(1000000, 7);
  // A leftover file from an earlier attempt must be replaced by the new body, not kept or appended
  // to.
  WriteFile((profile / "KestruneUpdater.exe").string(), "left by an earlier attempt");
  std::atomic<float> atHalf{-1};
  test::LoopbackServer server([&](test::LoopbackConnection& c, int) {
    c.ReadRequest();
    // Only the head and the first 500000 bytes are sent now.
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + body.substr(0, 500000));
    // The rest follows once the bar has reached half of its width (or could not, in 10 s): it
    // cannot get there before the client has taken the first half, nor pass it before the rest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // 204.5 is half of the full bar width of 409 that the other assertions expect. The script
    // waits on the fake's atomic field, which only the worker moves.
    while (launcher.fileWidth.load() < 204.5f && std::chrono::steady_clock::now() < deadline) {
      c.Sleep(std::chrono::milliseconds(1));
    }
    atHalf = launcher.fileWidth.load();
    c.Send(body.substr(500000));
  });
  Run(server.Url("/pts/KestruneUpdater.exe"));

  // The bar stops at exactly half: 500000 / 1000000 × 409 = 204.5.
  EXPECT_FLOAT_EQ(atHalf, 204.5f);
  ASSERT_TRUE(handedOver);
  // EXPECT_TRUE is used instead of EXPECT_EQ, so a mismatch prints the size rather than a megabyte
  // of bytes.
  EXPECT_TRUE(atHandOver == body) << "size at hand-over " << atHandOver.size();
  EXPECT_EQ(totalAtHandOver, 409.0f);
  // Only the executable is in the profile at hand-over, with no temporary or partial file beside
  // it.
  EXPECT_EQ(profileAtHandOver, std::vector<std::string>{"KestruneUpdater.exe"});
  ASSERT_EQ(server.Requests().size(), 1u);
  // The single request must carry exactly this User-Agent header line.
  EXPECT_NE(server.Requests()[0].find("\r\nUser-Agent: Qa7TzpLc2RbWk9YdGf4Hs\r\n"),
            std::string::npos)
      << server.Requests()[0];

  const std::vector<std::string> log = launcher.Log();
  // This guards the two slices taken below.
  ASSERT_GE(log.size(), 7u);
  // The run opens with status 12 set before the busy layout, then the status shown, then both bars
  // zeroed.
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 5),
            (std::vector<std::string>{"status 12", "busy", "show 12", "file 0.000000",
                                      "total 0.000000"}));
  // After the hand-over: status 1, then both bars empty.
  EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()),
            (std::vector<std::string>{"status 1", "show 1", "file 0.000000", "total 0.000000"}));
  // The second-to-last File width is the full 409 the download reached. The last one is the reset
  // to 0.
  EXPECT_FLOAT_EQ(launcher.fileWidths.at(launcher.fileWidths.size() - 2), 409.0f);
  EXPECT_TRUE(launcher.canUpdate);
}

// There is no Content-Length here, so the body ends when the server closes the connection.
TEST_F(VersionDownloaderTest, WithoutADeclaredLengthTheFileBarStaysEmpty) {
  const std::string body = LauncherBytes(200000, 3);
  test::LoopbackServer server([&](test::LoopbackConnection& c, int) {
    c.ReadRequest();
    c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body.substr(0, 100000));
    c.Sleep(std::chrono::milliseconds(50));
    c.Send(body.substr(100000));
    c.Close();
  });
  Run(server.Url("/u.exe"));

  ASSERT_TRUE(handedOver);
  EXPECT_TRUE(atHandOver == body);
  // With no declared length there is nothing to measure progress against, so every File width
  // reported is 0.
  for (const float w : launcher.fileWidths) EXPECT_EQ(w, 0.0f);
}

// A failed GET leaves the profile folder as it was: no partial file, no hand-over.
TEST_F(VersionDownloaderTest, FailedDownloadsShowTheErrorWithBothBarsFull) {
  struct Case {
    const char* name;
    std::function<void(test::LoopbackConnection&)> reply;
  };
  const Case cases[] = {
      {"404",
       [](test::LoopbackConnection& c) {
         c.Send(test::Response("HTTP/1.1 404 Not Found", "missing"));
       }},
      {"302",
       [](test::LoopbackConnection& c) {
         // The redirect counts as a failure: the run must end with no hand-over and no file left
         // behind.
         c.Send(test::Response("HTTP/1.1 302 Found", "", "Location: http://127.0.0.1:1/x\r\n"));
       }},
      {"short body",
       [](test::LoopbackConnection& c) {
         // The head declares 100000 bytes, but only 60000 arrive before the close.
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + Bytes(60000, 1));
         c.Close();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The profile is recreated for each case, so Listing().empty() sees only this case's
    // leftovers.
    fs::remove_all(profile);
    fs::create_directories(profile);
    launcher.fileWidths.clear();
    handedOver = false;
    test::LoopbackServer server([&](test::LoopbackConnection& conn, int) {
      conn.ReadRequest();
      c.reply(conn);
    });
    // The log length before the run marks where this case's entries begin.
    const std::size_t before = launcher.Log().size();
    Run(server.Url("/u.exe"));

    EXPECT_FALSE(handedOver);
    EXPECT_TRUE(Listing().empty());
    const std::vector<std::string> log = launcher.Log();
    // A failure ends with the idle layout, status 11 shown, and both bars full at 409.
    const std::vector<std::string> tail(log.end() - 5, log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"idle", "status 11", "show 11", "file 409.000000",
                                              "total 409.000000"}));
    // More than the five tail entries must have been logged, so the worker logged its start-up
    // steps before failing.
    EXPECT_GT(log.size() - before, 5u);
    EXPECT_TRUE(launcher.canUpdate);
  }
}

// A body that is no launcher, or not the announced one, or larger than the cap takes the
// failure path and touches nothing: the launcher file already there stays as it was.
TEST_F(VersionDownloaderTest, RefusedBodiesLeaveTheLauncherFileAsItWas) {
  const std::string good = LauncherBytes(200000, 9);
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> announced;
    std::int64_t cap = 0;  // 0: the real one
    bool endless = false;  // then `reply` is the head only and the body never ends
  };
  // An absent digest means none was announced. The wrong digest hashes good + "x". The malformed
  // one is 63 hex digits plus "g". The blank case prefixes a space to the right digest. The HTML
  // case with "\x7f" "ELF" in the middle shows the magic must come first, not merely appear
  // somewhere. A cap of 100000 is below the 200000-byte body.
  const Case cases[] = {
      {"empty body", test::Response("HTTP/1.1 200 OK", ""), std::nullopt},
      {"HTML page",
       test::Response("HTTP/1.1 200 OK",
                      "<!DOCTYPE html><html><body>Service unavailable</body></html>",
                      "Content-Type: text/html\r\n"),
       std::nullopt},
      {"HTML page that names an ELF later",
       test::Response("HTTP/1.1 200 OK",
                      "<html>\x7f"
                      "ELF</html>"),
       std::nullopt},
      {"wrong updaterSHA256", test::Response("HTTP/1.1 200 OK", good), Sha256Sum(tmp, good + "x")},
      {"malformed updaterSHA256", test::Response("HTTP/1.1 200 OK", good),
       Sha256Sum(tmp, good).substr(0, 63) + "g"},
      {"updaterSHA256 with a blank", test::Response("HTTP/1.1 200 OK", good),
       " " + Sha256Sum(tmp, good)},
      {"empty updaterSHA256", test::Response("HTTP/1.1 200 OK", good), std::string()},
      {"announced length past the cap", test::Response("HTTP/1.1 200 OK", good), std::nullopt,
       100000},
      {"endless body past the cap",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + LauncherBytes(65536, 2), std::nullopt,
       100000, true},
  };
  const fs::path target = profile / "KestruneUpdater.exe";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(profile);
    fs::create_directories(profile);
    // This existing launcher file must survive every refusal unchanged.
    WriteFile(target.string(), "the launcher of an earlier update");
    launcher.settings_.updaterSHA256 = c.announced;
    handedOver = false;
    std::atomic<bool> clientGaveUp{false};
    // The server is held in an optional so it can be destroyed before clientGaveUp is read; the
    // flag is final only once the script has returned.
    std::optional<test::LoopbackServer> server;
    server.emplace([&](test::LoopbackConnection& conn, int) {
      conn.ReadRequest();
      conn.Send(c.reply);
      // Until the client gives up, or far past any cap.
      for (int i = 0; c.endless && i < 1000; ++i) {
        if (conn.WaitForClientClose(std::chrono::milliseconds(5))) {
          clientGaveUp = true;
          break;
        }
        conn.Send(Bytes(65536, static_cast<unsigned>(i)));
      }
    });
    launcher.settings_.updaterURL = server->Url("/u.exe");
    auto worker = std::make_shared<VersionDownloader>(launcher);
    // maxBodySize is overridden only when the case names a cap; otherwise the worker keeps its
    // own.
    if (c.cap != 0) worker->maxBodySize = c.cap;
    worker->handOver = [this] { handedOver = true; };
    const std::size_t before = launcher.Log().size();
    worker->Start();
    launcher.ui.ServeUntil([&] { return worker->Finished(); });

    EXPECT_FALSE(handedOver);
    // A single entry means no temporary or partial file was left beside the old launcher.
    EXPECT_EQ(Listing(), std::vector<std::string>{"KestruneUpdater.exe"});
    EXPECT_EQ(ReadFile(target.string()), "the launcher of an earlier update");
    const std::vector<std::string> log = launcher.Log();
    // The difference is unsigned, so this also relies on the log only growing.
    ASSERT_GE(log.size() - before, 5u);
    EXPECT_EQ(std::vector<std::string>(log.end() - 5, log.end()),
              (std::vector<std::string>{"idle", "status 11", "show 11", "file 409.000000",
                                        "total 409.000000"}));
    EXPECT_TRUE(launcher.canUpdate);
    server.reset();  // its script has ended
    // Only the endless case should see the worker close the connection early. Every other case
    // ends on its own.
    EXPECT_EQ(clientGaveUp, c.endless);
  }
  // Clears the digest so it does not carry over into later use of these settings.
  launcher.settings_.updaterSHA256.reset();
}

// The announced SHA-256, in either case, lets the right body through byte for byte.
TEST_F(VersionDownloaderTest, TheAnnouncedDigestLetsTheRightBodyThrough) {
  const std::string body = LauncherBytes(300000, 4);
  const std::string digest = Sha256Sum(tmp, body);
  // sha256sum prints 64 lowercase hex digits, which are the 32 bytes of the digest.
  ASSERT_EQ(digest.size(), 64u);
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The digest is tried as printed and in upper case, so the comparison must ignore case.
  for (const std::string& announced : {digest, upper}) {
    SCOPED_TRACE(announced);
    fs::remove_all(profile);
    fs::create_directories(profile);
    handedOver = false;
    launcher.settings_.updaterSHA256 = announced;
    test::LoopbackServer server([&](test::LoopbackConnection& c, int) {
      c.ReadRequest();
      c.Send(test::Response("HTTP/1.1 200 OK", body));
    });
    Run(server.Url("/u.exe"));
    ASSERT_TRUE(handedOver);
    EXPECT_TRUE(atHandOver == body) << "size at hand-over " << atHandOver.size();
    EXPECT_EQ(profileAtHandOver, std::vector<std::string>{"KestruneUpdater.exe"});
  }
}

// A write that fails (a full disk, an earlier download another program holds open without
// sharing, or a folder named KestruneUpdater.exe in the way) leaves no half-written executable
// and no partial file, and the window keeps the busy layout.
TEST_F(VersionDownloaderTest, AFailedWriteEndsSilentlyAndLeavesNoPartialFile) {
  const std::string body = LauncherBytes(200000, 5);
  const fs::path target = profile / "KestruneUpdater.exe";
  enum class Failure { FullDisk, Held, FolderInTheWay };
#ifdef _WIN32
  // Windows has no RLIMIT_FSIZE for a full disk.
  const Failure failures[] = {Failure::Held, Failure::FolderInTheWay};
#else
  const Failure failures[] = {Failure::FullDisk, Failure::FolderInTheWay};
#endif
  for (const Failure failure : failures) {
    // For FolderInTheWay no earlier file is written; instead a non-empty folder takes the target's
    // name.
    const bool earlier = failure != Failure::FolderInTheWay;
    SCOPED_TRACE(failure == Failure::FullDisk ? "full disk"
                 : failure == Failure::Held   ? "held"
                                              : "folder in the way");
    fs::remove_all(profile);
    fs::create_directories(profile);
    if (earlier) {
      WriteFile(target.string(), "earlier download");
    } else {
      fs::create_directories(target / "in the way");
    }
    test::LoopbackServer server([&](test::LoopbackConnection& c, int) {
      c.ReadRequest();
      c.Send(test::Response("HTTP/1.1 200 OK", body));
    });
    const std::size_t before = launcher.Log().size();
    {
#ifdef _WIN32
      // The file is held only while Run lasts and released at the end of the block, so ReadFile
      // below can open it.
      std::optional<test::HeldWithoutSharing> held;
      if (failure == Failure::Held) held.emplace(target);
#else
      std::optional<test::ResourceLimit> limit;
      // A file-size limit of 65536 bytes stops the 200000-byte body part way through. The limit is
      // lifted when the block ends.
      if (failure == Failure::FullDisk) limit.emplace(RLIMIT_FSIZE, 65536);
#endif
      Run(server.Url("/u.exe"));
    }

    EXPECT_FALSE(handedOver);
    // The single entry is either the untouched earlier download or the folder that was in the way.
    EXPECT_EQ(Listing(), std::vector<std::string>{"KestruneUpdater.exe"});
    if (earlier) {
      EXPECT_EQ(ReadFile(target.string()), "earlier download");
    }
    const std::vector<std::string> all = launcher.Log();
    // Keeps only the entries logged during this case's run.
    const std::vector<std::string> log(all.begin() + static_cast<std::ptrdiff_t>(before),
                                       all.end());
    // None of these may appear: no idle layout, no success status, and no full total bar, so the
    // window keeps its busy layout.
    for (const char* absent : {"idle", "status 1", "total 409.000000"}) {
      EXPECT_EQ(std::count(log.begin(), log.end(), absent), 0) << absent;
    }
    ASSERT_GE(log.size(), 2u);
    // The run ends with both bars reset to 0.
    EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
              (std::vector<std::string>{"file 0.000000", "total 0.000000"}));
    EXPECT_TRUE(launcher.canUpdate);
  }
}

TEST_F(VersionDownloaderTest, NotNewerDownloadsNothingAndResetsTheBars) {
  // The current version now equals the offered version 2, so nothing is newer.
  launcher.settings_.currentUpdaterVersion = 2;
  test::LoopbackServer server([](test::LoopbackConnection& c, int) { c.ReadRequest(); });
  Run(server.Url("/u.exe"));

  // The worker never even connected.
  EXPECT_EQ(server.Connections(), 0);
  // The whole log is exactly these four entries: no busy layout and no download.
  EXPECT_EQ(launcher.Log(),
            (std::vector<std::string>{"status 1", "show 1", "file 0.000000", "total 0.000000"}));
  EXPECT_TRUE(launcher.canUpdate);
}

// RunInstaller with the starter replaced, so that no script runs.
class RunInstallerTest : public VersionDownloaderTest {
 protected:
  // The current folder becomes the game folder, because the script's move target and runningExe
  // are compared against fs::current_path().
  void SetUp() override {
    VersionDownloaderTest::SetUp();
    game = tmp.path() / "game";
    fs::create_directories(game);
    saved = fs::current_path();
    fs::current_path(game);
  }
  // Restores the working folder so the temp dir can be removed and later tests start where they
  // expect.
  void TearDown() override { fs::current_path(saved); }

  fs::path game, saved;
};

TEST_F(RunInstallerTest, WritesTheScriptAnewStartsItAndCloses) {
  const std::string oldExe = (game / "KestruneUpdater.exe").string();
  WriteFile(oldExe, "old");
  // The old executable is made read-only; RunInstaller must clear that (checked below) so the
  // script's move can overwrite it.
  fs::permissions(oldExe, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(platform::IsReadOnly(oldExe));
  // A stale Installer.cmd must be rewritten in full, and the unrelated Installer.vbs removed.
  WriteFile((profile / "Installer.cmd").string(), "stale");
  WriteFile((profile / "Installer.vbs").string(), "left by anything else");

  std::vector<InstallerPaths> started;
  // The starter records the paths and reports success instead of running anything.
  RunInstaller(launcher, [&](const InstallerPaths& paths) {
    started.push_back(paths);
    return true;
  });

  EXPECT_FALSE(platform::IsReadOnly(oldExe));
  EXPECT_FALSE(fs::exists(profile / "Installer.vbs"));
  // The script text joins paths with a backslash on every platform, while InstallerPaths uses
  // kSeparator.
  const std::string p = profile.string(), g = fs::current_path().string();
  const std::string script = ReadFile((profile / "Installer.cmd").string());
  EXPECT_NE(script.find("\r\nmove /Y \"" + p + "\\KestruneUpdater.exe\" \"" + g +
                        "\\KestruneUpdater.exe\"\r\n"),
            std::string::npos)
      << script;
  // 11 is the length of "@echo off\r\n".
  EXPECT_EQ(script.substr(0, 11), "@echo off\r\n");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].script, p + kSeparator + "Installer.cmd");
  EXPECT_EQ(started[0].newExe, p + kSeparator + "KestruneUpdater.exe");
  // runningExe is built from the current folder and this program's file name, even though the test
  // binary lies elsewhere.
  EXPECT_EQ(started[0].runningExe, g + kSeparator + kTestProgram);
  // The exact log: status 13 shown, then the window closed, with nothing in between.
  EXPECT_EQ(launcher.Log(), (std::vector<std::string>{"status 13", "show 13", "close"}));
}

TEST_F(RunInstallerTest, ClosesEvenWhenTheScriptDidNotStart) {
  // The starter reports that the script did not start.
  RunInstaller(launcher, [](const InstallerPaths&) { return false; });
  // The script written before the start attempt is still in place.
  EXPECT_TRUE(fs::exists(profile / "Installer.cmd"));
  EXPECT_EQ(launcher.Log().back(), "close");
}

#ifndef _WIN32
// The script goes under its name only once it is whole: a write the disk refuses part way
// (RLIMIT_FSIZE, POSIX only) leaves no Installer.cmd (nor a temporary file) for anything to run.
TEST_F(RunInstallerTest, AScriptTheDiskRefusesPartWayIsNeverInPlace) {
  bool started = false;
  {
    // A 64-byte file-size limit is smaller than the script, so the write fails part way. The limit
    // is lifted at the end of the block.
    test::ResourceLimit limit(RLIMIT_FSIZE, 64);
    EXPECT_THROW(RunInstaller(launcher,
                              [&](const InstallerPaths&) {
                                started = true;
                                return true;
                              }),
                 platform::SystemError);
  }
  EXPECT_FALSE(started);
  // An empty profile means there is neither an Installer.cmd nor a temporary file.
  EXPECT_TRUE(Listing().empty());
}
#endif

TEST_F(RunInstallerTest, AnUnwritableScriptKeepsTheWindowOpen) {
  // The profile points at a folder that does not exist, so the script cannot be written.
  launcher.settings_.dirUserProfile = (tmp.path() / "no such folder").string();
  bool started = false;
  EXPECT_THROW(RunInstaller(launcher,
                            [&](const InstallerPaths&) {
                              started = true;
                              return true;
                            }),
               platform::SystemError);
  EXPECT_FALSE(started);
  // Status 13 is shown but there is no "close", so the window stays open.
  EXPECT_EQ(launcher.Log(), (std::vector<std::string>{"status 13", "show 13"}));
}

}  // namespace
}  // namespace kestrune

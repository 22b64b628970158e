// HTTP/2: the libcurl linked in speaks it, and a GET over HTTPS to an nginx that offers it
// through ALPN is answered over it.

#include <curl/curl.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HttpTestSupport.h"
#include "NginxServer.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include "http/DownloadPool.h"
#include "http/HttpClient.h"
#include "record/DiagnosticRecord.h"

namespace kestrune {
namespace {

TEST(Http2Support, LinkedLibcurlSpeaksHttp2) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  EXPECT_NE(info->features & CURL_VERSION_HTTP2, 0) << "libcurl " << info->version;
  EXPECT_NE(info->nghttp2_version, nullptr) << "libcurl " << info->version;
}

// What nginx logs as the protocol of an HTTPS request from here. Schannel offers ALPN from
// Windows 8.1 on (the version the system has, not the older one an unmanifested program is
// told), and without ALPN HTTPS stays HTTP/1.1. Wine's new prefixes claim Windows 7.
std::string ExpectedProtocol() {
#ifdef _WIN32
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  const auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (rtlGetVersion == nullptr || rtlGetVersion(&version) != 0) return "no Windows version";
  if (version.dwMajorVersion < 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion < 3)) {
    return "HTTP/1.1";
  }
#endif
  return "HTTP/2.0";
}

// One nginx that offers HTTP/2 over TLS and one that offers only HTTP/1.1, over the same files.
class Http2Nginx : public ::testing::Test {
 protected:
  static constexpr int kFiles = 40;
  static constexpr int kSlow = 8;  // files that take 0.75 s each from the HTTP/1.1 server

  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::TempDir>();
    ASSERT_EQ(test::MakeTestCertificates(dir_->path()), "");
    std::filesystem::create_directory(dir_->path() / "www");
    test::WriteFile(dir_->file("www/hello.txt"), "hello over h2");
    for (int i = 0; i < kFiles; ++i) {
      test::WriteFile(dir_->file("www/f" + std::to_string(i)), Body(i));
    }
    std::filesystem::create_directory(dir_->path() / "www" / "slow");
    for (int i = 0; i < kSlow; ++i) {
      test::WriteFile(dir_->file("www/slow/s" + std::to_string(i)), test::Bytes(48 << 10, 20 + i));
    }
    for (const bool h2 : {true, false}) {
      const std::string name = h2 ? "h2" : "h1";
      std::filesystem::create_directory(dir_->path() / name);
      (h2 ? h2_ : h1_) = std::make_unique<test::NginxServer>(
          dir_->path() / name,
          test::NginxServer::Options{
              .root = dir_->path() / "www",
              .listenParameters = h2 ? "ssl http2" : "ssl",
              .serverDirectives = test::NginxTlsDirectives(dir_->path()) +
                                  "    default_type text/plain;\n"
                                  "    location /slow/ { limit_rate 64k; }\n    access_log " +
                                  test::NginxQuote(test::HostPath(dir_->path() / (name + ".log"))) +
                                  " protocol;",
              .httpDirectives =
                  "  log_format protocol '$connection $server_protocol $request_uri';"});
    }
  }

  static void TearDownTestSuite() {
    h2_.reset();
    h1_.reset();
    dir_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(h2_ && h2_->running() && h1_ && h1_->running()) << "nginx did not start";
  }

  static std::string Body(int i) { return test::Bytes(3000 + 100 * i, 70 + i); }

  // nginx writes a request's line once the answer is out: the log of `name` once it holds
  // `lines` lines, each as connection, protocol and path.
  static std::vector<std::vector<std::string>> AccessLog(const std::string& name,
                                                         std::size_t lines) {
    const std::string path = dir_->file(name + ".log");
    std::string log;
    for (int i = 0; i < 100; ++i) {
      log = std::filesystem::exists(test::Utf8Path(path)) ? test::ReadFile(path) : "";
      if (test::Lines(log).size() >= lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<std::vector<std::string>> entries;
    for (const std::string& line : test::Lines(log)) {
      std::istringstream fields(line);
      std::vector<std::string> entry(3);
      fields >> entry[0] >> entry[1] >> entry[2];
      entries.push_back(entry);
    }
    return entries;
  }

  static inline std::unique_ptr<test::TempDir> dir_;
  static inline std::unique_ptr<test::NginxServer> h2_;
  static inline std::unique_ptr<test::NginxServer> h1_;
};

TEST_F(Http2Nginx, HttpsGetIsAnsweredOverHttp2WhereTlsOffersIt) {
  HttpClient client;
  client.CaFile = dir_->file("ca.crt");
  EXPECT_EQ(client.GetText(h2_->Url("/hello.txt", "https", "localhost")), "hello over h2");
  const auto log = AccessLog("h2", 1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0][1] + " " + log[0][2], ExpectedProtocol() + " /hello.txt");
}

// Over HTTP/2 the pool's transfers, past the first few, share the connections it has; a server
// with HTTP/1.1 alone gets one connection per transfer, as over plain HTTP, and the transfers
// do not wait on each other's.
TEST_F(Http2Nginx, APoolMultiplexesOverHttp2AndFallsBackToHttp11) {
  for (const bool h2 : {true, false}) {
    const std::string name = h2 ? "h2" : "h1";
    const test::TempDir out;
    DownloadPool pool;
    pool.CaFile = dir_->file("ca.crt");
    std::vector<std::string> steps;
    record::SetListener([&steps](record::Kind kind, const std::string& text) {
      if (kind == record::Kind::Step) steps.push_back(text);
    });
    std::vector<DownloadJob> jobs;
    for (int i = 0; i < kFiles; ++i) {
      const std::string file = "f" + std::to_string(i);
      jobs.push_back(
          {jobs.size(), (h2 ? h2_ : h1_)->Url("/" + file, "https", "localhost"), out.file(file)});
    }
    test::JobList list(jobs);
    const std::vector<std::exception_ptr>& errors = list.errors;
    pool.Run(list.Events());
    record::SetListener(nullptr);
    const bool multiplexed = h2 && ExpectedProtocol() == "HTTP/2.0";
    // Once, for whichever file answered first.
    ASSERT_EQ(steps.size(), multiplexed ? 1u : 0u) << name;
    if (multiplexed) {
      const std::string from =
          "HTTP/2 from https://localhost:" + std::to_string(h2_->port()) + "/f";
      EXPECT_EQ(steps[0].rfind(from, 0), 0u) << steps[0];
      EXPECT_NE(steps[0].find(": up to 100 transfers at once"), std::string::npos) << steps[0];
    }
    for (int i = 0; i < kFiles; ++i) {
      EXPECT_FALSE(errors[static_cast<std::size_t>(i)]) << name << " " << i;
      EXPECT_TRUE(test::ReadFile(out.file("f" + std::to_string(i))) == Body(i)) << name << i;
    }
    // The other test's request may be in the log before these.
    std::vector<std::vector<std::string>> log;
    for (int i = 0; i < 100 && log.size() < static_cast<std::size_t>(kFiles); ++i) {
      log.clear();
      for (const auto& entry : AccessLog(name, 0)) {
        if (entry[2].rfind("/f", 0) == 0) log.push_back(entry);
      }
      if (log.size() < static_cast<std::size_t>(kFiles))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(log.size(), static_cast<std::size_t>(kFiles)) << name;
    std::set<std::string> connections;
    for (const auto& entry : log) {
      connections.insert(entry[0]);
      EXPECT_EQ(entry[1], h2 ? ExpectedProtocol() : "HTTP/1.1") << name << " " << entry[2];
    }
    // The first transfers go out before any answer says what the server speaks.
    EXPECT_LE(connections.size(), std::size_t{DownloadPool::kDefaultConnections}) << name;
    if (!multiplexed) {
      EXPECT_GE(connections.size(), 2u) << name << ": the transfers waited for one connection";
    }
  }
}

// Once one server multiplexes, the pool runs more transfers; those to a server that does not still
// have connections of their own and wait for one in the pool, not in a queue of libcurl's where
// the first-answer bound of a job that another place could serve would run out.
TEST_F(Http2Nginx, JobsToAServerWithoutHttp2WaitForAConnectionOfTheirOwn) {
  const test::TempDir out;
  DownloadPool pool(2);
  pool.CaFile = dir_->file("ca.crt");
  pool.FirstAnswerBound = std::chrono::milliseconds(1500);
  // Slow files from both servers: those from the one that multiplexes go out together once the
  // pool has measured its rate, and with them every job handed out meanwhile.
  std::vector<DownloadJob> jobs;
  for (const bool h2 : {true, false}) {
    for (int i = 0; i < kSlow; ++i) {
      const std::string file = "s" + std::to_string(i);
      DownloadJob job{jobs.size(), (h2 ? h2_ : h1_)->Url("/slow/" + file, "https", "localhost"),
                      out.file((h2 ? "h2-" : "h1-") + file), 48 << 10};
      job.servedElsewhere = !h2;
      jobs.push_back(job);
    }
  }
  test::JobList list(jobs);
  DownloadPool::Events events = list.Events();
  const std::vector<std::exception_ptr>& errors = list.errors;
  pool.Run(events);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_FALSE(errors[i]) << jobs[i].url;
  }
  for (int i = 0; i < kSlow; ++i) {
    EXPECT_TRUE(test::ReadFile(out.file("h1-s" + std::to_string(i))) ==
                test::Bytes(48 << 10, 20 + i));
  }
}

}  // namespace
}  // namespace kestrune

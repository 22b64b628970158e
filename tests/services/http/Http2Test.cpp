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
#include <string>
#include <thread>

#include "NginxServer.h"
#include "TestSupport.h"
#include "http/HttpClient.h"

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

class Http2Nginx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::TempDir>();
    const std::string d = test::HostPath(dir_->path());
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    test::WriteFile(dir_->file("server.ext"),
                    "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n");
    for (const std::string& command :
         {"openssl req -x509" + ec + " -keyout ca.key -out ca.crt -days 2 -subj /CN=TestCA" +
              " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign",
          "openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=localhost",
          std::string("openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key") +
              " -CAcreateserial -out server.crt -days 2 -extfile server.ext"}) {
      ASSERT_EQ(test::CommandStatus("cd " + test::ShellQuote(d) + " && " + command), 0) << command;
    }
    std::filesystem::create_directory(dir_->path() / "www");
    test::WriteFile(dir_->file("www/hello.txt"), "hello over h2");

    nginx_ = std::make_unique<test::NginxServer>(
        dir_->path(),
        test::NginxServer::Options{
            .root = dir_->path() / "www",
            .listenParameters = "ssl http2",
            .serverDirectives = "    ssl_certificate " + test::NginxQuote(d + "/server.crt") +
                                ";\n    ssl_certificate_key " +
                                test::NginxQuote(d + "/server.key") +
                                ";\n    default_type text/plain;\n    access_log " +
                                test::NginxQuote(d + "/access.log") + " protocol;",
            .httpDirectives = "  log_format protocol '$server_protocol $request_uri';"});
  }

  static void TearDownTestSuite() {
    nginx_.reset();
    dir_.reset();
  }

  void SetUp() override { ASSERT_TRUE(nginx_ && nginx_->running()) << "nginx did not start"; }

  // nginx writes a request's line once the answer is out: the log once it holds `lines` lines.
  static std::string AccessLog(std::size_t lines) {
    const std::string path = dir_->file("access.log");
    std::string log;
    for (int i = 0; i < 100; ++i) {
      log = std::filesystem::exists(test::Utf8Path(path)) ? test::ReadFile(path) : "";
      if (test::Lines(log).size() >= lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return log;
  }

  static inline std::unique_ptr<test::TempDir> dir_;
  static inline std::unique_ptr<test::NginxServer> nginx_;
};

TEST_F(Http2Nginx, HttpsGetIsAnsweredOverHttp2WhereTlsOffersIt) {
  HttpClient client;
  client.CaFile = dir_->file("ca.crt");
  EXPECT_EQ(client.GetText(nginx_->Url("/hello.txt", "https", "localhost")), "hello over h2");
  EXPECT_EQ(AccessLog(1), ExpectedProtocol() + " /hello.txt\n");
}

}  // namespace
}  // namespace kestrune

// https against a real nginx on loopback, with a CA and server certificate made at test time.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "NginxServer.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include "http/HttpClient.h"

namespace kestrune {
namespace {

// One server and certificate set, made once in SetUpTestSuite and shared by every test of the
// suite.
class HttpsNginx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::TempDir>();
    // An empty result means the certificates were made; any other text is shown by the failing
    // assertion.
    ASSERT_EQ(test::MakeTestCertificates(dir_->path()), "");
    auto file = [&](const char* name) { return dir_->file(name); };
    std::filesystem::create_directory(dir_->path() / "www");
    test::WriteFile(file("www/hello.txt"), "hello over tls");

    nginx_ = std::make_unique<test::NginxServer>(
        dir_->path(),
        test::NginxServer::Options{.root = dir_->path() / "www",
                                   .listenParameters = "ssl",
                                   .serverDirectives = test::NginxTlsDirectives(dir_->path()) +
                                                       "    default_type text/plain;"});
    // This check stops only SetUpTestSuite, so SetUp repeats it before each test.
    ASSERT_TRUE(nginx_->running()) << "nginx did not start";
  }

  static void TearDownTestSuite() {
    nginx_.reset();
    dir_.reset();
  }

  void SetUp() override { ASSERT_TRUE(nginx_ && nginx_->running()) << "nginx did not start"; }

  static std::string Url(const std::string& host, const std::string& path) {
    // The host given here is the name the client checks against the server certificate.
    return nginx_->Url(path, "https", host);
  }

  static inline std::unique_ptr<test::TempDir> dir_;
  static inline std::unique_ptr<test::NginxServer> nginx_;
};

TEST_F(HttpsNginx, TrustedCaAndMatchingNameSucceed) {
  HttpClient client;
  // Trusts the CA that signed the server certificate.
  client.CaFile = dir_->file("ca.crt");
  EXPECT_EQ(client.GetText(Url("localhost", "/hello.txt")), "hello over tls");
  std::ostringstream out;
  // The host name is matched without regard to case.
  client.GetToStream(Url("LOCALHOST", "/hello.txt"), out);
  EXPECT_EQ(out.str(), "hello over tls");
  HttpError e = [&] {
    try {
      client.GetText(Url("localhost", "/missing"));
    } catch (const HttpError& error) {
      return error;
    }
    return HttpError(HttpError::Kind::Transport, "no failure");
  }();
  // Over a valid TLS session, a 404 is a Protocol failure, not a Tls one.
  EXPECT_EQ(e.kind(), HttpError::Kind::Protocol);
  EXPECT_EQ(e.status(), 404);
}

TEST_F(HttpsNginx, WrongHostNameOrUntrustedCaFail) {
  struct Case {
    std::string host;
    std::string ca;
  };
  // The first case uses the right CA with a name the certificate does not hold. The second uses
  // the right name with another CA.
  for (const Case& c : {Case{"127.0.0.1", "ca.crt"}, Case{"localhost", "other.crt"}}) {
    HttpClient client;
    client.CaFile = dir_->file(c.ca);
    try {
      client.GetText(Url(c.host, "/hello.txt"));
      ADD_FAILURE() << c.host << " with " << c.ca << " succeeded";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpError::Kind::Tls) << c.host << " " << c.ca << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace kestrune

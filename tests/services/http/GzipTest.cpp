// gzip on offer: bodies from the gzip tool and from nginx decoded, and every way a coded body
// can be wrong refused.

#include "http/Gzip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "HttpTestSupport.h"
#include "LoopbackServer.h"
#include "NginxServer.h"
#include "TestSupport.h"
#include "http/HttpClient.h"
#include "http/HttpError.h"

namespace kestrune {
namespace {

using test::Failure;

// What the gzip tool makes of `bytes`.
std::string GzipTool(const test::TempDir& dir, const std::string& bytes) {
  // Writes the text to a file and gzips it at level 9; -n keeps name and time out of the header,
  // so equal input gives equal output. A nonzero exit fails the test through EXPECT but does not
  // stop it.
  test::WriteFile(dir.file("plain"), bytes);
  EXPECT_EQ(
      test::CommandStatus("gzip -9 -n -c " + test::ShellQuote(test::HostPath(dir.file("plain"))) +
                          " > " + test::ShellQuote(test::HostPath(dir.file("plain.gz")))),
      0);
  return test::ReadFile(dir.file("plain.gz"));
}

TEST(Gunzip, DecodesTheToolsOutputAndRefusesEveryBrokenForm) {
  test::TempDir dir;
  // More than 105000 bytes once decoded, so a bound one byte short of that size is far from zero.
  const std::string text =
      "<patchlist>" + std::string(100000, 'x') + test::Bytes(5000, 3) + "</patchlist>";
  const std::string gz = GzipTool(dir, text);
  // With 0 as the bound, the whole text decodes, and an empty gzip decodes to an empty string.
  EXPECT_TRUE(http::Gunzip(gz, 0) == text);
  EXPECT_TRUE(http::Gunzip(GzipTool(dir, ""), 0).empty());
  // A bound one byte below the decoded length fails with MaxBodySize, not Protocol.
  EXPECT_EQ(Failure([&] { http::Gunzip(gz, static_cast<std::int64_t>(text.size()) - 1); }).kind(),
            HttpError::Kind::MaxBodySize);

  std::string corrupt = gz;
  // XOR with 0x55 changes bits in the middle byte, which lies well inside the compressed data
  // between the header and the trailer.
  corrupt[gz.size() / 2] = static_cast<char>(corrupt[gz.size() / 2] ^ 0x55);
  std::string lying = gz;  // the trailer names another length
  // A gzip trailer ends with the four-byte little-endian length of the decoded data, so adding 1
  // to its lowest byte makes it claim another length.
  lying[gz.size() - 4] = static_cast<char>(lying[gz.size() - 4] + 1);
  // The cases are one byte short of the trailer, the header alone, corrupt data, a wrong length,
  // two members back to back, and text with no gzip header. Each must be refused as Protocol.
  for (const std::string& bad : {gz.substr(0, gz.size() - 1), gz.substr(0, 10), corrupt, lying,
                                 gz + gz, text.substr(0, 40)}) {
    const HttpError e = Failure([&] { http::Gunzip(bad, 0); });
    EXPECT_EQ(e.kind(), HttpError::Kind::Protocol) << bad.size();
    // -1 stands where no HTTP status applies.
    EXPECT_EQ(e.status(), -1);
  }
}

TEST(AcceptGzip, OffersItOnlyWhenAskedAndRefusesACodingNotOffered) {
  test::TempDir dir;
  const std::string gz = GzipTool(dir, "<a>hello</a>");
  // Sends the gzipped body only when gzip was offered and the path is not /br. For /br it labels
  // the plain body br, a coding never offered.
  test::LoopbackServer server([&](test::LoopbackConnection& c, int) {
    // Serves each request on the connection until ReadRequest returns an empty string.
    for (std::string request; !(request = c.ReadRequest()).empty();) {
      const bool offered = request.find("Accept-Encoding: gzip\r\n") != std::string::npos;
      const bool br = request.find("GET /br ") == 0;
      c.Send(test::Response(
          "HTTP/1.1 200 OK", offered && !br ? gz : "<a>hello</a>",
          offered ? (br ? "Content-Encoding: br\r\n" : "Content-Encoding: gzip\r\n") : ""));
    }
  });
  HttpClient client;
  // With AcceptGzip unset, no offer goes out and the plain body returns.
  EXPECT_EQ(client.GetText(server.Url("/plain")), "<a>hello</a>");
  client.AcceptGzip = true;
  EXPECT_EQ(client.GetText(server.Url("/list")), "<a>hello</a>");
  std::ostringstream out;
  // The streaming path decodes as GetText does.
  client.GetToStream(server.Url("/list"), out);
  EXPECT_EQ(out.str(), "<a>hello</a>");
  EXPECT_EQ(Failure([&] { client.GetText(server.Url("/br")); }).kind(), HttpError::Kind::Protocol);
  const std::vector<std::string> requests = server.Requests();
  // The four requests are /plain, /list twice and /br.
  ASSERT_EQ(requests.size(), 4u);
  // Without the offer the request is byte for byte what it always was; with it, the offer is last.
  EXPECT_EQ(requests[0].find("Accept-Encoding"), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
                             "Accept-Encoding: gzip\r\n\r\n"),
            std::string::npos)
      << requests[1];
}

TEST(AcceptGzip, NginxCompressesAListThatArrivesAsItWasWritten) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.path() / "www");
  std::string list = "<?xml version=\"1.0\"?>\r\n<list>\r\n";
  for (int i = 0; i < 3000; ++i)
    list += "<file name=\"data\\f" + std::to_string(i) + ".bin\"/>\r\n";
  list += "</list>\r\n";
  test::WriteFile(dir.file("www/patchlist.xml"), list);
  const std::string log = dir.file("access.log");
  test::NginxServer nginx(
      dir.path(), {.root = dir.path() / "www",
                   .serverDirectives = "    types { application/xml xml; }\n    gzip on;\n    gzip_types application/xml;\n"
                                       "    access_log " +
                                       test::NginxQuote(test::HostPath(log)) + " sent;",
                   .httpDirectives = "  log_format sent '$body_bytes_sent';"});
  ASSERT_TRUE(nginx.running()) << "nginx did not start";
  HttpClient client;
  client.AcceptGzip = true;
  // The bound is exactly the decoded length, leaving nothing to spare.
  client.MaxBodySize = static_cast<std::int64_t>(list.size());
  std::ostringstream out;
  client.GetToStream(nginx.Url("/patchlist.xml"), out);
  EXPECT_TRUE(out.str() == list);
  std::string sent;
  // nginx may write the line after the answer is out, so this polls up to 100 times, 20 ms apart.
  for (int i = 0; i < 100 && sent.empty(); ++i) {
    sent = std::filesystem::exists(log) ? test::ReadFile(log) : "";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Under a fifth of the list's length on the wire shows that the list went out compressed.
  EXPECT_LT(std::stoll(sent), static_cast<std::int64_t>(list.size()) / 5) << sent;
}

}  // namespace
}  // namespace kestrune

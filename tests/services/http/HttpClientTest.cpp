// Wire-level tests of HttpClient against the scripted loopback server.

#include "http/HttpClient.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <sstream>
#include <thread>

#include "HttpTestSupport.h"
#include "LoopbackServer.h"
#include "NginxServer.h"
#include "Platform.h"
#include "ScopedEnv.h"
#include "WindowsSupport.h"
#include "http/CurlHandlesForTest.h"

namespace kestrune {
namespace {

using std::chrono::milliseconds;
using test::Always;
using test::Failure;
using test::LoopbackConnection;
using test::LoopbackServer;
using test::Response;

// The Accept line every expected head carries right after Host. It is kept as a C string so
// HttpCookies can also search a recorded head for it with a leading CRLF.
constexpr const char* kAcceptLine =
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n";

// Notifications as text, e.g. "begin 1000", "work 600", "end".
struct Events {
  // One entry per phase. A run of Work calls adds a single "work" entry, so a transfer reads as
  // begin, work, end however many blocks it took.
  std::vector<std::string> log;
  // Every count handed to Work, in order. The tests treat them as running totals of bytes
  // received, not as block sizes.
  std::vector<std::int64_t> counts;
  // Replaces the client's three notification handlers with recorders. The lambdas capture this, so
  // the Events must outlive every GET made while attached.
  void Attach(HttpClient& client) {
    // The total is logged as given. It is the body length when Content-Length is known and 0 for a
    // chunked body. Every begin must be a Read.
    client.WorkBegin = [this](HttpClient&, HttpClient::WorkMode mode, std::int64_t total) {
      EXPECT_EQ(mode, HttpClient::WorkMode::Read);
      log.push_back("begin " + std::to_string(total));
    };
    client.Work = [this](HttpClient&, HttpClient::WorkMode, std::int64_t count) {
      counts.push_back(count);
      // rfind("work", 0) asks whether the last entry starts with "work", so only the first call of
      // a run appends.
      if (log.empty() || log.back().rfind("work", 0) != 0) log.push_back("work");
    };
    client.WorkEnd = [this](HttpClient&, HttpClient::WorkMode) { log.push_back("end"); };
  }
};

// One case of HttpRequestBytes: the URL and agent to request with, and the exact bytes the server
// must receive.
struct RequestCase {
  std::string name;
  std::string url;        // "PORT" is replaced by the server's port
  std::string userAgent;  // "default" keeps the client's default
  std::string expected;   // "PORT" replaced likewise
  // Header lines of every answer ("Set-Cookie: ...\r\n"); when set, `expected` is the second
  // request, the one after an answer with them.
  std::string answerHeaders = {};
};

// Lets gtest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const RequestCase& c, std::ostream* os) {
  *os << c.name;
}

class HttpRequestBytes : public ::testing::TestWithParam<RequestCase> {};

std::string WithPort(std::string text, int port) {
  for (std::size_t at; (at = text.find("PORT")) != std::string::npos;)
    text.replace(at, 4, std::to_string(port));
  return text;
}

// The whole head is compared byte for byte, so the order, spelling and absence of header lines all
// matter.
TEST_P(HttpRequestBytes, AreExactlyTheDescribedHead) {
  const RequestCase& c = GetParam();
  // Every answer carries the case's answerHeaders, so cookies set by the first GET are in the jar
  // when the second is made.
  LoopbackServer server(Always(Response("HTTP/1.1 200 OK", "x", c.answerHeaders)));
  HttpClient client;
  if (c.userAgent != "default") client.UserAgent = c.userAgent;
  // With answer headers, the first GET only fills the cookie jar. The second is the one checked,
  // which is why back() is compared.
  const std::size_t gets = c.answerHeaders.empty() ? 1 : 2;
  for (std::size_t i = 0; i < gets; ++i)
    EXPECT_EQ(client.GetText(WithPort(c.url, server.port())), "x");
  auto requests = server.Requests();
  // Exactly one request per GET proves the client sent no retries or extra requests.
  ASSERT_EQ(requests.size(), gets);
  EXPECT_EQ(requests.back(), WithPort(c.expected, server.port()));
}

// A std::string copy of the Accept line, so the cases below can build their heads with operator+.
const std::string kAccept = kAcceptLine;
// The cases show several rules. An empty agent sends no User-Agent line, and the two non-ASCII
// bytes of an agent become one '?'. Backslashes become slashes before the query but stay inside
// it, and the fragment is dropped. Blanks and non-ASCII bytes are percent-encoded, and an empty
// path becomes "/". A non-http scheme with a port is spoken as HTTP. Cookie is the last line,
// cookies of the longer path come first, and "/directory" does not match "/dir/f".
INSTANTIATE_TEST_SUITE_P(
    Http, HttpRequestBytes,
    ::testing::Values(
        RequestCase{"DefaultAgent", "http://127.0.0.1:PORT/pts/Settings.xml", "default",
                    "GET /pts/Settings.xml HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + kAccept +
                        "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n\r\n"},
        RequestCase{"EmptyAgentSendsNone", "http://127.0.0.1:PORT/a", "",
                    "GET /a HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + kAccept + "\r\n"},
        RequestCase{
            "OwnAgentNonAsciiAsQuestionMark", "http://127.0.0.1:PORT/a", "Upd\xC3\xA9/1",
            "GET /a HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + kAccept + "User-Agent: Upd?/1\r\n\r\n"},
        RequestCase{"BackslashesBeforeQueryOnly",
                    "http://127.0.0.1:PORT/files/system\\data.bin.lzma?p=a\\b#frag", "",
                    "GET /files/system/data.bin.lzma?p=a\\b HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" +
                        kAccept + "\r\n"},
        RequestCase{
            "BlanksAndCyrillicPercentEncoded",
            "http://127.0.0.1:PORT/my files/\xD0\x9F\xD1\x80.txt?q=a b", "",
            "GET /my%20files/%D0%9F%D1%80.txt?q=a%20b HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" +
                kAccept + "\r\n"},
        RequestCase{"SchemeCaseAndEmptyPath", "HTTP://127.0.0.1:PORT", "",
                    "GET / HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + kAccept + "\r\n"},
        RequestCase{"LocalhostResolvesToIPv4", "http://localhost:PORT/x", "",
                    "GET /x HTTP/1.1\r\nHost: localhost:PORT\r\n" + kAccept + "\r\n"},
        RequestCase{"OtherSchemeWithPortSpeaksHttp", "game://127.0.0.1:PORT/x", "",
                    "GET /x HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + kAccept + "\r\n"},
        RequestCase{"CookieFromAnEarlierResponseComesLast", "http://127.0.0.1:PORT/a", "default",
                    "GET /a HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + kAccept +
                        "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
                        "Cookie: session=abc123\r\n\r\n",
                    "Set-Cookie: session=abc123; Path=/\r\n"},
        RequestCase{"CookieWithoutAgentFollowsAccept", "http://127.0.0.1:PORT/a", "",
                    "GET /a HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + kAccept +
                        "Cookie: session=abc123\r\n\r\n",
                    "Set-Cookie: session=abc123\r\n"},
        RequestCase{"CookiesOfTheLongerPathFirst", "http://127.0.0.1:PORT/dir/f", "",
                    "GET /dir/f HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + kAccept +
                        "Cookie: inner=2; outer=1\r\n\r\n",
                    "Set-Cookie: outer=1; Path=/\r\nSet-Cookie: inner=2; Path=/dir\r\n"},
        RequestCase{"CookieOfAnotherPathOrHostIsNotSent", "http://127.0.0.1:PORT/dir/f", "",
                    "GET /dir/f HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + kAccept + "\r\n",
                    "Set-Cookie: a=1; Path=/directory\r\nSet-Cookie: b=2; Path=/other\r\n"
                    "Set-Cookie: c=3; Path=/; Domain=example.org\r\n"}),
    [](const auto& info) { return info.param.name; });

// The last GET proves that the failures left the client usable.
TEST(HttpUrl, WithoutUsableSchemeIsUnknownProtocolAndClientStaysUsable) {
  LoopbackServer server(Always(Response("HTTP/1.1 200 OK", "ok")));
  HttpClient client;
  for (const char* url : {"127.0.0.1/Settings.xml", "ftp://127.0.0.1/x", "mailto:a@b", ""}) {
    HttpError e = Failure([&] { client.GetText(url); });
    EXPECT_EQ(e.kind(), HttpError::Kind::UnknownProtocol) << url;
    EXPECT_STREQ(e.what(), "Unknown Protocol");
  }
  EXPECT_EQ(client.GetText(server.Url("/")), "ok");
}

TEST(HttpHandles, OneThatCannotBeMadeIsATransportFailureAndLeavesNoneBehind) {
  // Its destructor turns the injected failure off on every exit, including a failed assertion, so
  // later tests make their handles normally.
  struct Disarm {
    ~Disarm() { http::FailHandleForTest(0); }
  } disarm;
  const http::LiveHandles before = http::LiveHandlesForTest();
  // With nth 2 the easy handle had already been made. Unchanged counts show that a constructor
  // failing partway frees what it made.
  for (int nth = 1; nth <= 2; ++nth) {  // the easy handle, then the multi handle
    http::FailHandleForTest(nth);
    // Only construction is needed, since the handles are made there.
    HttpError e = Failure([] { HttpClient client; });
    EXPECT_EQ(e.kind(), HttpError::Kind::Transport) << nth;
    EXPECT_EQ(http::LiveHandlesForTest().easy, before.easy) << nth;
    EXPECT_EQ(http::LiveHandlesForTest().multi, before.multi) << nth;
  }
  // A Disconnect between GETs drops the multi handle with the connection; the next GET makes
  // another.
  LoopbackServer server(Always(Response("HTTP/1.1 200 OK", "ok")));
  HttpClient client;
  EXPECT_EQ(client.GetText(server.Url("/")), "ok");
  client.Disconnect();
  // After Disconnect, the next handle made is the new multi handle, so failing the first creation
  // fails that GET.
  http::FailHandleForTest(1);
  HttpError e = Failure([&] { client.GetText(server.Url("/")); });
  EXPECT_EQ(e.kind(), HttpError::Kind::Transport);
  // The injection hit only the one creation: this GET makes the multi handle again and succeeds.
  EXPECT_EQ(client.GetText(server.Url("/")), "ok");
  // The failed GET reached the server with nothing, so two successful GETs leave two requests.
  EXPECT_EQ(server.Requests().size(), 2u);
  // The client's remade multi handle is the one above the starting count.
  EXPECT_EQ(http::LiveHandlesForTest().multi, before.multi + 1);
}

TEST(HttpBody, StreamGetsTheBytesAndWorkCountsBlocksUpTo32K) {
  std::string body(100000, '\0');
  // Bytes depend on position through i * 7 + i / 251, and zero bytes occur. A dropped, repeated or
  // reordered block, or a stop at a zero byte, would change the output.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  LoopbackServer server(Always(Response("HTTP/1.1 200 OK", body)));
  HttpClient client;
  Events events;
  events.Attach(client);
  std::ostringstream out;
  // The "head" already in the stream must survive, so the body is appended rather than replacing
  // what is there.
  out << "head";
  client.GetToStream(server.Url("/big.bin"), out);
  EXPECT_EQ(out.str(), "head" + body);
  EXPECT_EQ(events.log, (std::vector<std::string>{"begin 100000", "work", "end"}));
  // 100000 bytes in blocks of at most 32768 take at least four calls, since 3 × 32768 = 98304 <
  // 100000.
  ASSERT_GE(events.counts.size(), 4u);
  std::int64_t previous = 0;
  for (std::int64_t count : events.counts) {
    // Strictly rising counts are running totals, and each step is one block of at most 32 KiB.
    EXPECT_GT(count, previous);
    EXPECT_LE(count - previous, 32768);
    previous = count;
  }
  // The last total is the whole body.
  EXPECT_EQ(previous, 100000);
}

TEST(HttpBody, WithoutBodyNoNotification) {
  for (const char* reply :
       {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n"}) {
    LoopbackServer server(Always(reply));
    HttpClient client;
    Events events;
    events.Attach(client);
    EXPECT_EQ(client.GetText(server.Url("/")), "") << reply;
    EXPECT_TRUE(events.log.empty()) << reply;
  }
}

TEST(HttpBody, ChunkedCountsRawBytesAndKeepsTheConnection) {
  // The second chunk has an extension and the body ends with a trailer; neither may appear in the
  // text.
  const std::string chunked = "5\r\nHello\r\n7;ext=1\r\n, World\r\n0\r\nX-Trailer: t\r\n\r\n";
  LoopbackServer server([&](LoopbackConnection& c, int) {
    c.ReadRequest();
    c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Separate writes so that the client sees more than one block.
    c.Send(chunked.substr(0, 10));
    c.Sleep(milliseconds(50));
    c.Send(chunked.substr(10));
    // A second GET is answered only if it comes on this same connection, which Connections() == 1
    // then confirms.
    if (!c.ReadRequest().empty()) c.Send(Response("HTTP/1.1 200 OK", "again"));
  });
  HttpClient client;
  Events events;
  events.Attach(client);
  EXPECT_EQ(client.GetText(server.Url("/c")), "Hello, World");
  // A chunked body has no known length, so begin reports 0.
  EXPECT_EQ(events.log, (std::vector<std::string>{"begin 0", "work", "end"}));
  ASSERT_GE(events.counts.size(), 2u);
  // The final count is the raw encoding, including sizes, the extension and the trailer, not the
  // 12 decoded characters.
  EXPECT_EQ(events.counts.back(), static_cast<std::int64_t>(chunked.size()));
  EXPECT_EQ(client.GetText(server.Url("/d")), "again");
  EXPECT_EQ(server.Connections(), 1);
}

TEST(HttpBody, UntilCloseWithoutLength) {
  LoopbackServer server([](LoopbackConnection& c, int) {
    c.ReadRequest();
    // There is no Content-Length under HTTP/1.0, so the body ends only when the script returns and
    // the connection ends.
    c.Send("HTTP/1.0 200 OK\r\n\r\nall of it");
  });
  HttpClient client;
  EXPECT_EQ(client.GetText(server.Url("/")), "all of it");
}

TEST(HttpBody, InformationalResponsesAreSkipped) {
  // Two interim responses, one with a header, come ahead of the final answer in a single write.
  LoopbackServer server(
      Always("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\n"
             "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"));
  HttpClient client;
  Events events;
  events.Attach(client);
  EXPECT_EQ(client.GetText(server.Url("/")), "ok");
  // Only the final answer's 2-byte body is reported.
  EXPECT_EQ(events.log, (std::vector<std::string>{"begin 2", "work", "end"}));
}

TEST(HttpFailure, RedirectFailsWithoutFollowingAndStreamStaysEmpty) {
  LoopbackServer server(
      Always(Response("HTTP/1.1 302 Found", "moved", "Location: /elsewhere\r\n")));
  HttpClient client;
  std::ostringstream out;
  HttpError e = Failure([&] { client.GetToStream(server.Url("/a"), out); });
  // A 3xx is a Protocol failure carrying the status and the status line as its message.
  EXPECT_EQ(e.kind(), HttpError::Kind::Protocol);
  EXPECT_EQ(e.status(), 302);
  EXPECT_STREQ(e.what(), "HTTP/1.1 302 Found");
  // Neither the body nor anything else of the redirect reaches the stream.
  EXPECT_EQ(out.str(), "");
  // A single request proves the Location was not followed.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpFailure, NotFoundCarriesStatusLineAndDecodedBodyAndStillNotifies) {
  // windows-1251 "Нет" declared by the meta element, whatever the header says.
  const std::string html = "<html><meta charset=\"windows-1251\"><p>\xCD\xE5\xF2</p></html>";
  LoopbackServer server(Always(
      Response("HTTP/1.1 404 Not Found", html, "Content-Type: text/html; charset=iso-8859-1\r\n")));
  HttpClient client;
  Events events;
  events.Attach(client);
  std::ostringstream out;
  HttpError e = Failure([&] { client.GetToStream(server.Url("/missing"), out); });
  EXPECT_EQ(e.kind(), HttpError::Kind::Protocol);
  EXPECT_EQ(e.status(), 404);
  EXPECT_STREQ(e.what(), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(e.body(), "<html><meta charset=\"windows-1251\"><p>Нет</p></html>");
  // The error body goes to e.body(), never to the caller's stream.
  EXPECT_EQ(out.str(), "");
  // Notifications still cover the error body, with its byte length as the total.
  EXPECT_EQ(events.log,
            (std::vector<std::string>{"begin " + std::to_string(html.size()), "work", "end"}));
  // A protocol failure does not cost the connection.
  EXPECT_EQ(Failure([&] { client.GetText(server.Url("/again")); }).status(), 404);
  // Both 404s came over one connection.
  EXPECT_EQ(server.Connections(), 1);
}

struct EarlyEndCase {
  std::string name;
  std::string sent;  // what the server sends before ending the connection
  // When false, the script simply returns after its pause.
  bool reset;        // RST instead of FIN
  HttpError::Kind kind;
  // What the stream must hold after the failure: the body bytes that arrived before the end.
  std::string streamHolds;
};

void PrintTo(const EarlyEndCase& c, std::ostream* os) {
  *os << c.name;
}

class HttpEarlyEnd : public ::testing::TestWithParam<EarlyEndCase> {};

TEST_P(HttpEarlyEnd, FailsAndKeepsWhatArrived) {
  const EarlyEndCase& c = GetParam();
#ifdef _WIN32
  // Under Wine the client reads a peer's reset as an orderly close.
  if (c.reset) GTEST_SKIP() << "a reset reads as a close under Wine";
#endif
  LoopbackServer server([&](LoopbackConnection& conn, int index) {
    conn.ReadRequest();
    // Later connections get a normal answer, so the final GET checks that the client recovers on a
    // new connection.
    if (index > 0) return conn.Send(Response("HTTP/1.1 200 OK", "next"));
    conn.Send(c.sent);
    // Gives the client time to read what was sent before the reset.
    conn.Sleep(milliseconds(30));
    if (c.reset) conn.Reset();
  });
  HttpClient client;
  Events events;
  events.Attach(client);
  std::ostringstream out;
  HttpError e = Failure([&] { client.GetToStream(server.Url("/f"), out); });
  EXPECT_EQ(e.kind(), c.kind) << e.what();
  if (c.kind == HttpError::Kind::ConnectionClosed) {
    EXPECT_STREQ(e.what(), "Connection Closed Gracefully.");
  }
  if (c.kind == HttpError::Kind::Transport) {
    // A reset is reported with the socket's ECONNRESET, and the message starts with "Socket Error
    // # ".
    EXPECT_EQ(e.socketError(), ECONNRESET);
    EXPECT_EQ(std::string(e.what()).rfind("Socket Error # ", 0), 0u) << e.what();
  }
  EXPECT_EQ(out.str(), c.streamHolds);
  // A failure before the body starts raises no notification. Otherwise the notifications are
  // closed with "end".
  if (!events.log.empty()) {
    EXPECT_EQ(events.log.back(), "end");
  }
  EXPECT_EQ(client.GetText(server.Url("/g")), "next");
}

// Promises 1000 body bytes; the first two cases deliver only 600 of them.
const std::string kHead1000 = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
// In "A\r\n0123" the chunk size is hex A, so 10 bytes are promised and 4 arrive. Those 4 are kept.
// An orderly close gives ConnectionClosed, a reset gives Transport, and an end inside the head
// leaves the stream empty.
INSTANTIATE_TEST_SUITE_P(
    Http, HttpEarlyEnd,
    ::testing::Values(
        EarlyEndCase{"ShortBodyThenClose", kHead1000 + std::string(600, 'a'), false,
                     HttpError::Kind::ConnectionClosed, std::string(600, 'a')},
        EarlyEndCase{"ShortBodyThenReset", kHead1000 + std::string(600, 'a'), true,
                     HttpError::Kind::Transport, std::string(600, 'a')},
        EarlyEndCase{"CloseInsideChunkedBody",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123", false,
                     HttpError::Kind::ConnectionClosed, "0123"},
        EarlyEndCase{"ResetInsideChunkedBody",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123", true,
                     HttpError::Kind::Transport, "0123"},
        EarlyEndCase{"ResetInsideBodyUntilClose", "HTTP/1.0 200 OK\r\n\r\nsome", true,
                     HttpError::Kind::Transport, "some"},
        EarlyEndCase{"CloseBeforeStatusLine", "", false, HttpError::Kind::ConnectionClosed, ""},
        EarlyEndCase{"CloseInsideHeaders", "HTTP/1.1 200 OK\r\nContent-Le", false,
                     HttpError::Kind::ConnectionClosed, ""},
        EarlyEndCase{"ResetBeforeStatusLine", "", true, HttpError::Kind::Transport, ""}),
    [](const auto& info) { return info.param.name; });

TEST(HttpFailure, LinesLongerThan16384Fail) {
  struct Case {
    std::string reply;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(16384 - 8, 'h') +
           "\r\nContent-Length: 2\r\n\r\nok",
       false},
      {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(16384 - 7, 'h') +
           "\r\nContent-Length: 2\r\n\r\nok",
       true},
      {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(20000, 'h') + "\r\nContent-Length: 2\r\n\r\nok",
       true},
      {"HTTP/1.1 200 " + std::string(20000, 'r') + "\r\nContent-Length: 2\r\n\r\nok", true},
  };
  for (const Case& c : cases) {
    // Each connection serves one request and the first gets the case reply. The GET after a
    // failure can therefore only succeed on a new connection.
    LoopbackServer server([&](LoopbackConnection& conn, int index) {
      conn.ReadRequest();
      conn.Send(index == 0 ? c.reply : Response("HTTP/1.1 200 OK", "ok"));
    });
    HttpClient client;
    if (!c.fails) {
      EXPECT_EQ(client.GetText(server.Url("/")), "ok");
      continue;
    }
    HttpError e = Failure([&] { client.GetText(server.Url("/")); });
    EXPECT_EQ(e.kind(), HttpError::Kind::MaxLineLength);
    EXPECT_STREQ(e.what(), "Max line length exceeded.");
    EXPECT_EQ(client.GetText(server.Url("/")), "ok");
  }
}

TEST(HttpFailure, RefusedConnectIsTransportFailure) {
  // A port nothing listens on when the GET is made, so the connect is refused.
  const int port = test::FreeLoopbackPort();  // nobody listens there now
  HttpClient client;
  HttpError e = Failure([&] { client.GetText("http://127.0.0.1:" + std::to_string(port) + "/"); });
  EXPECT_EQ(e.kind(), HttpError::Kind::Transport);
#ifdef _WIN32
  // Winsock's number for it (WSAECONNREFUSED), not the C library's.
  constexpr int kRefused = 10061;
#else
  constexpr int kRefused = ECONNREFUSED;
#endif
  EXPECT_EQ(e.socketError(), kRefused);
  // The message is "Socket Error # " and the number, a CRLF, then the system's text for that
  // number.
  const std::string head = "Socket Error # " + std::to_string(kRefused) + "\r\n";
#ifdef _WIN32
  EXPECT_EQ(std::string(e.what()), head + test::SystemText(kRefused));
#else
  EXPECT_EQ(std::string(e.what()), head + std::strerror(ECONNREFUSED));
#endif
}

TEST(HttpFailure, RefusingStreamAndThrowingHandlerFailTheGet) {
  LoopbackServer server(Always(Response("HTTP/1.1 200 OK", std::string(5000, 'z'))));
  HttpClient client;
  std::ostringstream refusing;
  // With badbit set, every write fails, and the GET reports it as StreamWrite.
  refusing.setstate(std::ios::badbit);
  EXPECT_EQ(Failure([&] { client.GetToStream(server.Url("/"), refusing); }).kind(),
            HttpError::Kind::StreamWrite);

  client.Work = [](HttpClient&, HttpClient::WorkMode, std::int64_t) {
    throw std::logic_error("stop");
  };
  std::ostringstream out;
  // An exception thrown by a handler passes out of the GET as it is, not wrapped in an HttpError.
  EXPECT_THROW(client.GetToStream(server.Url("/"), out), std::logic_error);
  client.Work = nullptr;
  // With the handler removed, the same client fetches all 5000 bytes again.
  EXPECT_EQ(client.GetText(server.Url("/")), std::string(5000, 'z'));
}

TEST(HttpConnection, TenGetsShareOneConnection) {
  LoopbackServer server(Always(Response("HTTP/1.1 200 OK", "same")));
  HttpClient client;
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(client.GetText(server.Url("/" + std::to_string(i))), "same");
  // All ten requests arrived over one connection.
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(server.Requests().size(), 10u);
}

TEST(HttpConnection, ConnectionCloseMakesTheNextGetReconnect) {
  LoopbackServer server([](LoopbackConnection& c, int index) {
    // An empty read means the client closed without asking again, and the script ends.
    if (c.ReadRequest().empty()) return;
    if (index == 0) {
      // The client must not wait for a close that a keep-alive peer never sends.
      c.Send(Response("HTTP/1.1 200 OK", "first", "Connection: CLOSE\r\n"));
      // Waits up to 3 s for the client to hang up after reading the answer.
      c.WaitForClientClose(milliseconds(3000));
    } else {
      c.Send(Response("HTTP/1.1 200 OK", "second"));
    }
  });
  HttpClient client;
  EXPECT_EQ(client.GetText(server.Url("/1")), "first");
  EXPECT_EQ(client.GetText(server.Url("/2")), "second");
  // The second answer came over a new connection, the one with index 1.
  EXPECT_EQ(server.Connections(), 2);
}

TEST(HttpConnection, IgnoresProxyEnvironment) {
  LoopbackServer server(Always(Response("HTTP/1.1 200 OK", "direct")));
  std::string text;
  {
    // Both spellings of the variable name an address with no server, and both are set only while
    // this client is made and used.
    test::ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");
    proxy.Set("HTTP_PROXY", "http://127.0.0.1:9");
    HttpClient client;
    text = client.GetText(server.Url("/"));
  }
  // The answer came from the loopback server, so the GET did not go through the named proxy.
  EXPECT_EQ(text, "direct");
}

TEST(HttpCookies, SetCookieIsSentBackOnLaterRequests) {
  LoopbackServer server([](LoopbackConnection& c, int) {
    c.ReadRequest();
    c.Send(Response("HTTP/1.1 200 OK", "a", "Set-Cookie: session=abc123; Path=/\r\n"));
    while (!c.ReadRequest().empty()) c.Send(Response("HTTP/1.1 200 OK", "b"));
  });
  HttpClient client;
  client.GetText(server.Url("/login"));
  client.GetText(server.Url("/files/list.xml"));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first request goes out before any answer, so it has no cookie.
  EXPECT_EQ(requests[0].find("Cookie"), std::string::npos);
  const std::string& second = requests[1];
  EXPECT_EQ(second.rfind("GET /files/list.xml HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u) << second;
  EXPECT_NE(second.find("\r\nCookie: session=abc123\r\n"), std::string::npos) << second;
  EXPECT_NE(second.find(std::string("\r\n") + kAcceptLine), std::string::npos) << second;
  EXPECT_NE(second.find("\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"),
            std::string::npos);
  // Nothing but those four lines and the request line.
  EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 6) << second;
}

TEST(HttpCookies, AReplacedOrExpiredCookieIsNoLongerSent) {
  LoopbackServer server([](LoopbackConnection& c, int) {
    // The first answer sets gone and changed. The second expires gone with Max-Age=0, gives
    // changed a new value and adds added. The third request is the one checked.
    const std::string answers[] = {
        "Set-Cookie: gone=1\r\nSet-Cookie: changed=old\r\n",
        "Set-Cookie: gone=x; Max-Age=0\r\nSet-Cookie: changed=new\r\nSet-Cookie: added=3\r\n", ""};
    for (const std::string& headers : answers) {
      if (c.ReadRequest().empty()) return;
      c.Send(Response("HTTP/1.1 200 OK", "x", headers));
    }
  });
  HttpClient client;
  // An empty agent keeps the checked heads free of a User-Agent line.
  client.UserAgent = "";
  for (int i = 0; i < 3; ++i) client.GetText(server.Url("/"));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // gone is absent, changed carries its new value, and it comes before added.
  EXPECT_EQ(test::HeaderValue(requests[2], "Cookie"), "changed=new; added=3");
}

// A server that sends the head and 100 body bytes, then stalls until the client hangs up.
LoopbackServer::Script StallAfter100Bytes(std::promise<bool>* clientClosed) {
  // The promise receives whether the client hung up within 10 s of the stall.
  return [clientClosed](LoopbackConnection& c, int index) {
    if (c.ReadRequest().empty()) return;
    // Later connections get a complete answer for the recovery GET.
    if (index > 0) return c.Send(Response("HTTP/1.1 200 OK", "fresh"));
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'p'));
    clientClosed->set_value(c.WaitForClientClose(milliseconds(10000)));
  };
}

TEST(HttpDisconnect, FromAnotherThreadEndsAStalledGetAtOnce) {
  std::promise<bool> clientClosed;
  LoopbackServer server(StallAfter100Bytes(&clientClosed));
  HttpClient client;
  std::promise<void> firstBlock;
  client.Work = [&](HttpClient&, HttpClient::WorkMode, std::int64_t count) {
    // 100 is exactly what the server sends before stalling, so this fires when the GET is stuck
    // waiting for more.
    if (count == 100) firstBlock.set_value();
  };
  std::ostringstream out;
  std::promise<std::chrono::steady_clock::time_point> failedAt;
  std::optional<HttpError> error;
  // The GET runs on its own thread, so the main thread can call Disconnect while that GET is
  // blocked.
  std::thread worker([&] {
    try {
      client.GetToStream(server.Url("/long.bin"), out);
    } catch (const HttpError& e) {
      error = e;
    }
    // Set whether or not the GET threw, so the main thread never waits forever.
    failedAt.set_value(std::chrono::steady_clock::now());
  });
  firstBlock.get_future().wait();
  // The pause lets the GET settle into its wait for the missing 900 bytes.
  std::this_thread::sleep_for(milliseconds(50));
  auto disconnectedAt = std::chrono::steady_clock::now();
  client.Disconnect();
  // Measured from just before Disconnect to the moment the worker's GET gave up.
  auto latency = failedAt.get_future().get() - disconnectedAt;
  worker.join();
  std::printf("Disconnect latency: %.3f ms\n",
              std::chrono::duration<double, std::milli>(latency).count());
  // Only that it beats the 30 s read time-out by far; the figure is printed above.
  EXPECT_LT(latency, std::chrono::seconds(5));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), HttpError::Kind::ConnectionClosed);
  // The 100 bytes that arrived stay in the stream.
  EXPECT_EQ(out.str(), std::string(100, 'p'));
  // The server saw the client hang up, not its own 10 s limit.
  EXPECT_TRUE(clientClosed.get_future().get());
  client.Work = nullptr;
  // Index 1 answers "fresh", so this GET came over a new connection.
  EXPECT_EQ(client.GetText(server.Url("/again")), "fresh");
}

TEST(HttpDisconnect, IdleClientDisconnectClosesOrDoesNothing) {
  LoopbackServer server([](LoopbackConnection& c, int) {
    if (c.ReadRequest().empty()) return;
    c.Send(Response("HTTP/1.1 200 OK", "ok"));
    // Each connection must see the client close within 3 s, including the one closed by the
    // client's destructor.
    EXPECT_TRUE(c.WaitForClientClose(milliseconds(3000)));
  });
  HttpClient client;
  client.Disconnect();  // never connected: nothing happens
  EXPECT_EQ(client.GetText(server.Url("/1")), "ok");
  client.Disconnect();  // kept-alive connection is closed; the server's wait ends
  EXPECT_EQ(client.GetText(server.Url("/2")), "ok");
  // The Disconnect between the GETs closed the first connection, so the second GET opened another.
  EXPECT_EQ(server.Connections(), 2);
}

TEST(HttpTimeout, SilentServerEndsAsTransportFailure) {
  LoopbackServer server([](LoopbackConnection& c, int) {
    c.ReadRequest();
    c.WaitForClientClose(milliseconds(5000));
  });
  HttpClient client;
  // The second value is the idle limit: silence longer than 300 ms ends the read.
  client.SetTimeoutsForTest(milliseconds(1000), milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  HttpError e = Failure([&] { client.GetText(server.Url("/")); });
  EXPECT_EQ(e.kind(), HttpError::Kind::Transport);
  // A time-out is a Transport failure with the platform's timed-out code.
  EXPECT_EQ(e.socketError(), platform::SocketTimedOut());
  // The limit ends the GET well before the server's own 5 s wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000));
}

// A slow line: each byte comes well within the idle limit, the whole body long after it.
TEST(HttpTimeout, BodyThatKeepsArrivingOutlastsTheIdleLimit) {
  // 15 bytes at 100 ms apiece take about 1.5 s, beyond both 1000 ms and 300 ms. Only the time
  // between bytes stays within the idle limit.
  const std::string body = "slow but steady";
  LoopbackServer server([&body](LoopbackConnection& c, int) {
    if (c.ReadRequest().empty()) return;
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    for (const char b : body) {
      c.Sleep(milliseconds(100));
      c.Send(std::string(1, b));
    }
  });
  HttpClient client;
  client.SetTimeoutsForTest(milliseconds(1000), milliseconds(300));
  std::string text;
  EXPECT_NO_THROW(text = client.GetText(server.Url("/slow")));
  EXPECT_EQ(text, body);
}

}  // namespace
}  // namespace kestrune

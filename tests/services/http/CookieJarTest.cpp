// CookieJar on its own: which Set-Cookie values it keeps, and which cookies a later request of
// the same client gets back, at a fixed time.

#include "http/CookieJar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestrune::http {
namespace {

// Store and ValueFor take the time as an argument, so expiry never depends on the machine's clock;
// the Expires cases below must stay on their own side of this instant.
constexpr std::time_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC

// One scenario: every answer is stored from the same URL at kNow, then the jar is asked for the
// Cookie value of one later request.
struct JarCase {
  std::string name;
  std::string from;                               // the URL that the answers came to
  // Answers are stored in order, so a later one can replace or expire what an earlier one set.
  std::vector<std::vector<std::string>> answers;  // the Set-Cookie values of each, in turn
  std::string to;                                 // the later request
  // Added to kNow for the lookup: with Max-Age=60, 59 seconds still sends the cookie and 60 does
  // not.
  std::time_t later = 0;                          // seconds after the answers
  // An empty string means no cookie goes with the request.
  std::string expected;                           // its Cookie value
};

void PrintTo(const JarCase& c, std::ostream* os) {
  *os << c.name;
}

class CookieJarCases : public ::testing::TestWithParam<JarCase> {};

// Each answer gets a fresh ResponseHead with only setCookies filled, so nothing but Set-Cookie
// reaches Store.
TEST_P(CookieJarCases, SendBackWhatMatches) {
  const JarCase& c = GetParam();
  // A fresh jar for each case, so nothing carries over between rows.
  CookieJar jar;
  for (const auto& values : c.answers) {
    ResponseHead head;
    head.setCookies = values;
    // Every answer comes from the same URL, so Domain and the default Path are judged against
    // c.from.
    jar.Store(c.from, head, kNow);
  }
  // The whole value is compared as one string, so the order of the cookies in it is part of what
  // is checked.
  EXPECT_EQ(jar.ValueFor(c.to, kNow + c.later), c.expected);
}

// A longer Path comes first, cookies of equal path keep the order they were stored in, and a
// replaced cookie keeps the place of the one it replaced. A name under another path is a separate
// cookie, so "a" at "/x" and "a" at the default path are both sent. Hosts compare without case or
// port. A Domain that does not cover the answering host, or one given to an address, drops the
// cookie, and a bare top-level name never reaches other hosts under it.
INSTANTIATE_TEST_SUITE_P(
    Http, CookieJarCases,
    ::testing::Values(JarCase{"WithoutDomainOnlyThisHost",
                              "http://example.org/",
                              {{"a=1"}},
                              "http://www.example.org/",
                              0,
                              ""},
                      JarCase{"HostCaseAndPortDoNotMatter",
                              "http://Example.ORG:8080/",
                              {{"a=1"}},
                              "http://example.org:9090/",
                              0,
                              "a=1"},
                      JarCase{"DomainCoversSubdomains",
                              "http://example.org/x",
                              {{"a=1; Domain=.Example.org"}},
                              "http://cdn.www.example.org/",
                              0,
                              "a=1"},
                      JarCase{"DomainIsNoSuffixOfAnotherName",
                              "http://www.example.org/",
                              {{"a=1; Domain=example.org"}},
                              "http://badexample.org/",
                              0,
                              ""},
                      JarCase{"DomainOfAnotherSiteIsIgnored",
                              "http://example.org/",
                              {{"a=1; Domain=evil.com"}},
                              "http://evil.com/",
                              0,
                              ""},
                      JarCase{"BareTopLevelDomainIsIgnored",
                              "http://www.example.org/",
                              {{"a=1; Domain=org"}},
                              "http://other.org/",
                              0,
                              ""},
                      JarCase{"AnAddressOnlyMatchesItself",
                              "http://10.0.0.1/",
                              {{"a=1; Domain=0.0.1"}},
                              "http://10.0.0.1/",
                              0,
                              ""},
                      JarCase{"WithoutPathTheFolderOfTheRequest",
                              "http://h.example/dir/page.xml",
                              {{"a=1"}},
                              "http://h.example/dir/other?q=/",
                              0,
                              "a=1"},
                      JarCase{"WithoutPathNotAboveThatFolder",
                              "http://h.example/dir/page.xml",
                              {{"a=1"}},
                              "http://h.example/file",
                              0,
                              ""},
                      JarCase{"PathEndsAtASlash",
                              "http://h.example/",
                              {{"a=1; Path=/dir"}},
                              "http://h.example/directory",
                              0,
                              ""},
                      JarCase{"PathCoversWhatIsBelow",
                              "http://h.example/",
                              {{"a=1; Path=/dir"}},
                              "http://h.example/dir/sub/f",
                              0,
                              "a=1"},
                      JarCase{"SecureNotOverPlainHttp",
                              "https://h.example/",
                              {{"a=1; Secure"}},
                              "http://h.example/",
                              0,
                              ""},
                      JarCase{"SecureOverHttps",
                              "https://h.example/",
                              {{"a=1; secure"}},
                              "https://h.example/",
                              0,
                              "a=1"},
                      JarCase{"SecureOverHttpToThisMachine",
                              "http://127.0.0.1:8080/",
                              {{"a=1; Secure"}},
                              "http://127.0.0.1:8080/x",
                              0,
                              "a=1"},
                      JarCase{"BeforeItsMaxAge",
                              "http://h.example/",
                              {{"a=1; Max-Age=60"}},
                              "http://h.example/",
                              59,
                              "a=1"},
                      JarCase{"AfterItsMaxAge",
                              "http://h.example/",
                              {{"a=1; Max-Age=60"}},
                              "http://h.example/",
                              60,
                              ""},
                      JarCase{"MaxAgeOverExpires",
                              "http://h.example/",
                              {{"a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=60"}},
                              "http://h.example/",
                              10,
                              "a=1"},
                      JarCase{"ExpiresInTheFuture",
                              "http://h.example/",
                              {{"a=1; expires=Fri, 01 Jan 2038 00:00:00 GMT"}},
                              "http://h.example/",
                              0,
                              "a=1"},
                      JarCase{"ExpiresInThePast",
                              "http://h.example/",
                              {{"a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT"}},
                              "http://h.example/",
                              0,
                              ""},
                      JarCase{"LongerPathFirstThenTheOlder",
                              "http://h.example/",
                              {{"b=2", "a=1", "c=3; Path=/d"}},
                              "http://h.example/d/x",
                              0,
                              "c=3; b=2; a=1"},
                      JarCase{"AReplacementKeepsItsPlace",
                              "http://h.example/",
                              {{"a=1", "b=2"}, {"a=new; Path=/"}},
                              "http://h.example/",
                              0,
                              "a=new; b=2"},
                      JarCase{"AnExpiredOneRemovesItsNamesake",
                              "http://h.example/",
                              {{"a=1", "b=2"}, {"a=; Max-Age=0", "c=3"}},
                              "http://h.example/",
                              0,
                              "b=2; c=3"},
                      JarCase{"OtherPathIsAnotherCookie",
                              "http://h.example/",
                              {{"a=1"}, {"a=; Path=/x; Max-Age=0", "a=2; Path=/x"}},
                              "http://h.example/x",
                              0,
                              "a=2; a=1"},
                      JarCase{"BlanksAroundNameAndValueGo",
                              "http://h.example/",
                              {{" a = 1 ;Path=/"}},
                              "http://h.example/",
                              0,
                              "a=1"},
                      JarCase{"WithoutNameOrEqualsOrWithControlsIgnored",
                              "http://h.example/",
                              {{"=1", "novalue",
                                "a=b\x01"
                                "c",
                                "ok=1"}},
                              "http://h.example/",
                              0,
                              "ok=1"}),
    [](const auto& info) { return info.param.name; });

// Stores one cookie more than kMaxCookies, each under a new name so none replaces another, all at
// the same path and time.
TEST(CookieJar, KeepsTheNewestUpToItsBound) {
  CookieJar jar;
  // i runs from 0 through kMaxCookies inclusive: with a bound of 3 that stores c0 to c3, four
  // cookies, and only c0 must go.
  for (std::size_t i = 0; i <= kMaxCookies; ++i) {
    ResponseHead head;
    head.setCookies = {"c" + std::to_string(i) + "=" + std::to_string(i)};
    jar.Store("http://h.example/", head, kNow);
  }
  const std::string value = jar.ValueFor("http://h.example/", kNow);
  // The oldest cookie is the one dropped, not the newest.
  EXPECT_EQ(value.find("c0="), std::string::npos);
  // rfind at 0 checks a prefix: c1, now the oldest kept, comes first because all paths are equal.
  EXPECT_EQ(value.rfind("c1=1; ", 0), 0u) << value;
  // The last one stored is kept, and it comes after some other cookie.
  EXPECT_NE(value.find("; c" + std::to_string(kMaxCookies) + "="), std::string::npos);
  // Each cookie here has exactly one '=' and a number for value, so counting '=' counts cookies:
  // exactly the bound.
  EXPECT_EQ(std::count(value.begin(), value.end(), '='), static_cast<long>(kMaxCookies));
}

}  // namespace
}  // namespace kestrune::http

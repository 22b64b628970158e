// The pause before a download asks again: the server's Retry-After, capped, or a back-off with
// full jitter whose pauses spread over the whole range.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <string>

#include "http/HttpError.h"
#include "http/HttpWire.h"
#include "http/RetryPause.h"

namespace kestrune::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// 1994-11-06 08:49:37 UTC, the example date of the HTTP standard.
const std::chrono::sys_seconds kExampleDate{seconds(784111777)};

TEST(RetryPause, HonoursRetryAfterOfA503OrA429UpToItsCap) {
  const system_clock::time_point now = kExampleDate - seconds(5);
  const struct {
    int status;
    const char* retryAfter;
    milliseconds least;  // -1: a back-off, not the header's
    milliseconds most;
  } cases[] = {
      {503, "3", milliseconds(3000), milliseconds(6000)},
      {429, "3", milliseconds(3000), milliseconds(6000)},
      {503, "0", milliseconds(0), milliseconds(1000)},
      // Five seconds from now.
      {503, "Sun, 06 Nov 1994 08:49:37 GMT", milliseconds(5000), milliseconds(10000)},
      {503, "Sun, 06 Nov 1994 08:49:30 GMT", milliseconds(0), milliseconds(1000)},  // past
      {503, "400", milliseconds(400000), milliseconds(600000)},    // spread up to the cap
      {503, "86400", milliseconds(600000), milliseconds(600000)},  // capped at ten minutes
      {503, "999999999", milliseconds(600000), milliseconds(600000)},
      {500, "3", milliseconds(-1), {}},  // only a 503 or 429 asks to be left alone
      {0, "3", milliseconds(-1), {}},
      {503, "", milliseconds(-1), {}},
      {503, "soon", milliseconds(-1), {}},
      {503, "-3", milliseconds(-1), {}},
      {503, "3 ", milliseconds(-1), {}},
      {503, "Sun, 31 Feb 1994 08:49:37 GMT", milliseconds(-1), {}},  // no such day
  };
  std::mt19937_64 random(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.retryAfter);
    for (int i = 0; i < 50; ++i) {
      const milliseconds pause = RetryPause(0, c.status, c.retryAfter, now, random);
      if (c.least.count() >= 0) {
        EXPECT_GE(pause, c.least);
        EXPECT_LE(pause, c.most);
      } else {
        EXPECT_LE(pause, milliseconds(1000));
      }
    }
  }
}

// Launchers told alike to come back in 2 s come back spread over the 2 s after, not at once.
TEST(RetryPause, ThoseToldAlikeComeBackSpread) {
  std::mt19937_64 random(2027);
  int perQuarter[8] = {};
  for (int i = 0; i < 4000; ++i) {
    const long long pause = RetryPause(0, 503, "2", system_clock::now(), random).count();
    ASSERT_GE(pause, 2000);
    ASSERT_LE(pause, 4000);
    ++perQuarter[std::min<long long>((pause - 2000) / 250, 7)];
  }
  for (const int count : perQuarter) {
    EXPECT_GT(count, 400);
    EXPECT_LT(count, 600);
  }
}

TEST(RetryPause, AnHttpDateIsReadAsTheTimeItNames) {
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), kExampleDate);
  EXPECT_EQ(ParseHttpDate("Thu, 01 Jan 1970 00:00:00 GMT"), std::chrono::sys_seconds{});
  // Far from now, as the fuzzer found: no overflow, and the cap still holds.
  EXPECT_EQ(ParseHttpDate("Sun, 05 Nov 1194 08:49:37 GMT")->time_since_epoch(),
            seconds(-24461536223));
  std::mt19937_64 random(1);
  EXPECT_EQ(RetryPause(0, 503, "Fri, 31 Dec 9999 23:59:59 GMT", system_clock::now(), random),
            milliseconds(600000));
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), std::nullopt);
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 UTC"), std::nullopt);
}

// Many launchers that failed at one moment come back spread over the whole back-off, which
// doubles with each retry up to its ceiling.
TEST(RetryPause, BackOffsAreSpreadOverTheirWholeRange) {
  std::mt19937_64 random(2026);
  const RetryRules rules;
  for (int retry = 0; retry < 8; ++retry) {
    const long long ceiling = std::min<long long>(1000LL << retry, 60000);
    long long lowest = ceiling, highest = 0, sum = 0;
    const int samples = 2000;
    for (int i = 0; i < samples; ++i) {
      const long long pause =
          RetryPause(retry, 503, "", system_clock::now(), random, rules).count();
      ASSERT_GE(pause, 0);
      ASSERT_LE(pause, ceiling) << "retry " << retry;
      lowest = std::min(lowest, pause);
      highest = std::max(highest, pause);
      sum += pause;
    }
    SCOPED_TRACE("retry " + std::to_string(retry));
    EXPECT_LT(lowest, ceiling / 20);
    EXPECT_GT(highest, ceiling - ceiling / 20);
    const double mean = static_cast<double>(sum) / samples;
    EXPECT_GT(mean, ceiling * 0.4);
    EXPECT_LT(mean, ceiling * 0.6);
  }
}

// A single GET that failed (a settings document, a patch list) is asked again when the server
// said it is busy; any other failure is for the caller to take elsewhere.
TEST(RetryPause, AGetIsAskedAgainOnlyWhenALaterTryMayDoBetter) {
  const auto error = [](HttpError e) { return std::make_exception_ptr(e); };
  const struct {
    const char* what;
    std::exception_ptr error;
    int retries;  // the most a GET failing so gets
  } cases[] = {
      {"503 with Retry-After",
       error(HttpError(HttpError::Kind::Protocol, "HTTP/1.1 503", 503, "", 0, "2")), kBusyRetries},
      {"429", error(HttpError(HttpError::Kind::Protocol, "HTTP/1.1 429", 429)), kBusyRetries},
      {"502", error(HttpError(HttpError::Kind::Protocol, "HTTP/1.1 502", 502)), 0},
      {"a time-out", error(HttpError(HttpError::Kind::Transport, "timed out")), 0},
      {"404", error(HttpError(HttpError::Kind::Protocol, "HTTP/1.1 404", 404)), 0},
      {"a body past its bound", error(HttpError(HttpError::Kind::MaxBodySize, "too big")), 0},
      {"not an HttpError", std::make_exception_ptr(std::runtime_error("disk full")), 0},
  };
  std::mt19937_64 random(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int asked = 0;
    while (const std::optional<milliseconds> pause = PauseToAskAgain(c.error, asked, random)) {
      EXPECT_LE(*pause, milliseconds(600000));
      if (++asked > 100) break;
    }
    EXPECT_EQ(asked, c.retries);
  }
  EXPECT_GE(*PauseToAskAgain(cases[0].error, 0, random), milliseconds(2000)) << "Retry-After";
}

}  // namespace
}  // namespace kestrune::http

#pragma once
// How long a download waits before it asks again: at least what the server asked for (the
// Retry-After of a 503 or 429, up to a cap), else an exponential back-off with full jitter (a
// random pause between 0 and the back-off), so that launchers that met an overloaded server at
// one moment do not all come back at one moment: those told alike to come back in N seconds
// come back spread over the N seconds after.

#include <chrono>
#include <exception>
#include <optional>
#include <random>
#include <string_view>

namespace kestrune::http {

struct RetryRules {
  std::chrono::milliseconds base{1000};      // the ceiling of the first back-off, doubled after
  std::chrono::milliseconds ceiling{60000};  // no back-off above it
  std::chrono::seconds retryAfterCap{600};   // the most a server may ask a launcher to wait
};

// The pause before retry number `retry` + 1 (0 before the first retry). `status` and
// `retryAfter` (the raw header value) are those of the answer that failed: 0 and empty for a
// transport failure. A Retry-After of N seconds gives a random pause from N to 2N (N + 1 s at
// least), never above the cap.
std::chrono::milliseconds RetryPause(int retry, int status, std::string_view retryAfter,
                                     std::chrono::system_clock::time_point now,
                                     std::mt19937_64& random, const RetryRules& rules = {});

// Retries of a GET that an overloaded server refused (503, 429), and of any other failure a
// later try may get past (a transport failure, another 5xx).
inline constexpr int kBusyRetries = 10;
inline constexpr int kOtherRetries = 3;

// Whether a single GET (a settings document, a patch list) that failed with `error` is worth
// asking again after `retries` retries, and after what pause (RetryPause's); none when it is
// not. Only a server that said it is busy (503, 429) is asked again, kBusyRetries times at most:
// any other failure is for the caller to take to another server, or the end.
std::optional<std::chrono::milliseconds> PauseToAskAgain(const std::exception_ptr& error,
                                                         int retries, std::mt19937_64& random);

// What a Retry-After value asks for from `now`: delta-seconds, or an HTTP date (one past is 0);
// nullopt for anything else.
std::optional<std::chrono::seconds> RetryAfterDelay(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

}  // namespace kestrune::http

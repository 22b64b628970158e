/*
 * Turns a failed answer into the pause before the next try. RetryAfterDelay reads the header as
 * seconds or as a date. RetryPause uses that delay when a 503 or 429 gave one, and otherwise falls
 * back to a jittered exponential back-off. PauseToAskAgain rethrows the stored exception to find
 * the status and the retry budget, then defers to RetryPause.
 */
#include "http/RetryPause.h"

#include <algorithm>

#include "http/HttpError.h"
#include "http/HttpWire.h"

namespace kestrune::http {

std::optional<std::chrono::seconds> RetryAfterDelay(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  // At most nine digits keeps the accumulated value well inside long long.
  if (!value.empty() && value.size() <= 9 &&
      std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    long long seconds = 0;
    for (const char c : value) seconds = seconds * 10 + (c - '0');
    return std::chrono::seconds(seconds);
  }
  const std::optional<std::chrono::sys_seconds> at = ParseHttpDate(value);
  if (!at) return std::nullopt;
  // In seconds: a date far off would overflow the clock's own unit.
  const auto from = std::chrono::floor<std::chrono::seconds>(now);
  // A date already past asks for no wait, not a negative one.
  if (*at <= from) return std::chrono::seconds(0);
  return *at - from;
}

std::optional<std::chrono::milliseconds> PauseToAskAgain(const std::exception_ptr& error,
                                                         int retries, std::mt19937_64& random) {
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    const int status = e.kind() == HttpError::Kind::Protocol ? e.status() : 0;
    // Non-HTTP failures and non-Protocol HttpErrors give status 0, so they are never retried here.
    if ((status != 503 && status != 429) || retries >= kBusyRetries) return std::nullopt;
    return RetryPause(retries, status, e.retryAfter(), std::chrono::system_clock::now(), random);
  } catch (...) {
    return std::nullopt;
  }
}

std::chrono::milliseconds RetryPause(int retry, int status, std::string_view retryAfter,
                                     std::chrono::system_clock::time_point now,
                                     std::mt19937_64& random, const RetryRules& rules) {
  if (status == 503 || status == 429) {
    if (const std::optional<std::chrono::seconds> asked = RetryAfterDelay(retryAfter, now)) {
      const std::chrono::milliseconds cap = rules.retryAfterCap;
      if (*asked >= cap) return cap;
      const std::chrono::milliseconds least = *asked;
      // Retry-After 5 gives least 5000 ms and a spread of 0..5000, so the pause is 5000..10000 ms.
      // Retry-After 0 gives 0..1000 ms.
      std::uniform_int_distribution<long long> spread(
          0, std::max(least, std::chrono::milliseconds(1000)).count());
      return std::min(cap, least + std::chrono::milliseconds(spread(random)));
    }
  }
  auto backOff = rules.base;
  // The loop stops doubling at the ceiling, so retry 6 gives 64000 ms, clamped to 60000.
  for (int i = 0; i < retry && backOff < rules.ceiling; ++i) backOff *= 2;
  backOff = std::min(backOff, rules.ceiling);
  std::uniform_int_distribution<long long> pick(0, backOff.count());
  return std::chrono::milliseconds(pick(random));
}

}  // namespace kestrune::http

#pragma once
// A cap on the bytes per second that the transfers sharing it receive in all: a token bucket
// that holds at most a tenth of a second's worth, so that over any few seconds the rate stays
// within a few percent of the cap. A transfer that finds the bucket empty is held (paused) until
// it has filled again.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kestrune::http {

class RateCap {
 public:
  using Clock = std::chrono::steady_clock;

  // Any thread: the new cap counts from the next Take; 0 or less: none.
  void SetRate(std::int64_t bytesPerSecond) { rate_.store(bytesPerSecond); }
  std::int64_t rate() const { return rate_.load(); }

  // Whether `bytes` that arrived may go on now, taken from the bucket when so; the bucket may
  // run into debt by the last piece, which the next ones wait for. Always true without a cap.
  bool Take(std::int64_t bytes, Clock::time_point now);
  // How long a held transfer waits before a Take can succeed; 0 when it can now.
  std::chrono::milliseconds Wait(Clock::time_point now);

 private:
  void Refill(std::int64_t rate, Clock::time_point now);

  std::atomic<std::int64_t> rate_{0};
  double tokens_ = 0;  // bytes; negative while in debt
  Clock::time_point last_{};
  bool started_ = false;
};

}  // namespace kestrune::http

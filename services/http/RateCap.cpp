#include "http/RateCap.h"

#include <algorithm>
#include <cmath>

namespace kestrune::http {
namespace {

// A tenth of a second's worth. A piece goes on whenever the bucket is not in debt, however large,
// so a small bucket never holds a transfer for good.
double Burst(std::int64_t rate) {
  return static_cast<double>(rate) / 10.0;
}

}  // namespace

void RateCap::Refill(std::int64_t rate, Clock::time_point now) {
  if (!started_) {
    started_ = true;
    last_ = now;
    tokens_ = Burst(rate);
    return;
  }
  const double seconds = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  if (seconds > 0) tokens_ = std::min(tokens_ + seconds * static_cast<double>(rate), Burst(rate));
}

bool RateCap::Take(std::int64_t bytes, Clock::time_point now) {
  const std::int64_t rate = rate_.load();
  if (rate <= 0) return true;
  Refill(rate, now);
  if (tokens_ <= 0) return false;
  tokens_ -= static_cast<double>(bytes);
  return true;
}

std::chrono::milliseconds RateCap::Wait(Clock::time_point now) {
  const std::int64_t rate = rate_.load();
  if (rate <= 0) return std::chrono::milliseconds(0);
  Refill(rate, now);
  if (tokens_ > 0) return std::chrono::milliseconds(0);
  // At least a millisecond: a wait of 0 while still in debt would spin.
  const double ms = std::ceil((1.0 - tokens_) * 1000.0 / static_cast<double>(rate));
  return std::chrono::milliseconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(ms)));
}

}  // namespace kestrune::http

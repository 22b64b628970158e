#pragma once
// A download rate cap as people write it: bytes per second, plain or with a k (x1000) or M
// (x1000000) suffix, decimals allowed ("2.5M"); "0" is no cap. Shared by the launcher's console
// option and the publisher's suggested default.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::http {

// The lowest cap other than none. A cap shared by several transfers below it would leave some of
// them slower than the minimum rate a transfer must keep, and fail them.
inline constexpr std::int64_t kMinRateCap = 16000;

// The bytes per second of `text` (0: no cap). Throws std::invalid_argument, with a message that
// names `text` and says what is wrong, for anything but a number with an optional k, K, m or M
// (blanks around it too), for a fraction of a byte, for a value beyond 64 bits, and for a cap
// above 0 and below kMinRateCap.
std::int64_t ParseRate(std::string_view text);

// The short form of `bytesPerSecond`: in M when whole millions, else in k when whole thousands,
// else plain ("5M", "1500k", "16001", "0"). ParseRate takes it back to the same value.
std::string RateText(std::int64_t bytesPerSecond);

}  // namespace kestrune::http

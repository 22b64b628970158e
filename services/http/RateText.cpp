/*
 * Reads and prints download rate caps. ParseRate removes an optional k or M suffix and checks the
 * whole and fractional digits. It then builds the byte count as an exact integer by appending
 * digits, and throws std::invalid_argument with a readable message on bad input. RateText prints
 * the shortest suffix form of a value, which ParseRate reads back.
 */
#include "http/RateText.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace kestrune::http {
namespace {

[[noreturn]] void Refuse(std::string_view text, std::string_view why) {
  std::string message = "'";
  message += text;
  message += "' ";
  message += why;
  throw std::invalid_argument(message);
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Appends `digits` to `value` in base ten; false once it would pass 64 bits.
bool AppendDigits(std::string_view digits, std::int64_t& value) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (const char c : digits) {
    const int digit = c - '0';
    // value * 10 + digit stays within kMax exactly when value <= (kMax - digit) / 10, and the
    // check never computes the overflowing product.
    if (value > (kMax - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

}  // namespace

std::int64_t ParseRate(std::string_view text) {
  std::string_view number = text;
  std::size_t exponent = 0;  // of the suffix's power of ten
  if (!number.empty()) {
    const char suffix = number.back();
    if (suffix == 'k' || suffix == 'K') exponent = 3;
    if (suffix == 'm' || suffix == 'M') exponent = 6;
    // A lone "k" leaves an empty number, which AllDigits refuses below.
    if (exponent != 0) number.remove_suffix(1);
  }
  const std::size_t point = number.find('.');
  const std::string_view whole = number.substr(0, point);
  std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
  // Both sides of a point need digits: "2." and ".5" are refused.
  if (!AllDigits(whole) || (point != std::string_view::npos && !AllDigits(fraction))) {
    Refuse(text,
           "is no download rate: give bytes per second as a number, with k for thousands or M "
           "for millions if you like (800k, 2.5M), or 0 for no limit");
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  if (fraction.size() > exponent) {
    // "2.5" with no suffix has one decimal against exponent 0 and is refused, as is "1.2345k".
    Refuse(text, "is no download rate: it comes to a fraction of a byte per second");
  }
  // The whole part's digits, the fraction's, then the zeros the suffix still asks for: the
  // bytes, without a rounding on the way.
  std::int64_t bytes = 0;
  // The check above keeps exponent - fraction.size() from underflowing. For "2.5M": 2, then 25,
  // then five zeros, giving 2500000.
  if (!AppendDigits(whole, bytes) || !AppendDigits(fraction, bytes) ||
      !AppendDigits(std::string(exponent - fraction.size(), '0'), bytes)) {
    Refuse(text, "is too large a download rate");
  }
  // 0 stays allowed as no cap; "15999" or "15.999k" is refused.
  if (bytes != 0 && bytes < kMinRateCap) {
    std::string why = "is too low a download rate: the lowest is ";
    why += RateText(kMinRateCap);
    why +=
        " (or 0 for no limit), as the transfers sharing a lower one would each fall below the "
        "minimum rate under which a transfer is dropped as stalled";
    Refuse(text, why);
  }
  return bytes;
}

std::string RateText(std::int64_t bytesPerSecond) {
  // Zero is excluded so that it prints as "0". For 1500000, millions do not divide it, so it
  // prints as "1500k".
  if (bytesPerSecond != 0 && bytesPerSecond % 1'000'000 == 0) {
    return std::to_string(bytesPerSecond / 1'000'000) + "M";
  }
  if (bytesPerSecond != 0 && bytesPerSecond % 1000 == 0) {
    return std::to_string(bytesPerSecond / 1000) + "k";
  }
  return std::to_string(bytesPerSecond);
}

}  // namespace kestrune::http

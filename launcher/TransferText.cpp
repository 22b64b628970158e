#include "TransferText.h"

#include <algorithm>
#include <cmath>

#include "SizeText.h"

namespace kestrune {
namespace {

constexpr const char* kSeparator = " · ";

// Earlier than this the rate is mostly the noise of the first notifications.
constexpr double kRateAfterSeconds = 0.05;
constexpr double kLongestTimeLeft = 100.0 * 3600;

// The rate is a measurement and rounds as a double.
std::string Rate(double bytesPerSecond, const TransferWords& w) {
  const int unit = SizeUnitFor(bytesPerSecond);
  const auto tenths = static_cast<std::int64_t>(
      std::llround(bytesPerSecond / static_cast<double>(TenthOfUnit(unit))));
  return TenthsText(tenths, w) + " " + std::string(w.units[unit]) + std::string(w.perSecond);
}

std::string Clock(std::int64_t seconds) {
  const auto two = [](std::int64_t v) {
    // Piece by piece: GCC 12 warns wrongly about a literal put before a temporary string.
    std::string text = v < 10 ? "0" : "";
    text += std::to_string(v);
    return text;
  };
  const std::int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h > 0) return std::to_string(h) + ":" + two(m) + ":" + two(s);
  return std::to_string(m) + ":" + two(s);
}

}  // namespace

std::string TransferText(std::int64_t received, std::int64_t expected, double elapsedSeconds,
                         std::int32_t language) {
  const LanguageTexts* texts = TextsOf(language);
  if (!texts) return {};
  const TransferWords& w = texts->transfer;
  received = std::max<std::int64_t>(received, 0);
  const bool announced = expected > 0;

  // Both sizes in one unit, the one the larger needs.
  const int unit = SizeUnitFor(static_cast<double>(std::max(received, expected)));
  std::string text = SizeInUnit(received, unit, w);
  if (announced) text += std::string(w.of) + SizeInUnit(expected, unit, w);
  text += std::string(" ") + std::string(w.units[unit]);

  if (!(elapsedSeconds >= kRateAfterSeconds)) return text;
  const double rate = static_cast<double>(received) / elapsedSeconds;
  text += kSeparator + Rate(rate, w);

  if (!announced || rate <= 0) return text;
  const double left =
      std::ceil(static_cast<double>(std::max<std::int64_t>(expected - received, 0)) / rate);
  if (left < kLongestTimeLeft) text += kSeparator + Clock(static_cast<std::int64_t>(left));
  return text;
}

}  // namespace kestrune

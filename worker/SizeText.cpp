#include "SizeText.h"

namespace kestrune {

namespace {

constexpr std::int64_t kTenthOfUnit[3] = {100, 100'000, 100'000'000};

}  // namespace

int SizeUnitFor(double bytes) {
  if (bytes < 999'950) return 0;
  if (bytes < 999'950'000) return 1;
  return 2;
}

std::int64_t TenthOfUnit(int unit) {
  return kTenthOfUnit[unit];
}

// Digits by hand: printf's decimal point follows the process locale, which Qt sets.
std::string TenthsText(std::int64_t tenths, const TransferWords& words) {
  return std::to_string(tenths / 10) + words.decimalPoint + std::to_string(tenths % 10);
}

// Sizes round half up exactly.
std::string SizeInUnit(std::int64_t bytes, int unit, const TransferWords& words) {
  const std::int64_t tenth = kTenthOfUnit[unit];
  return TenthsText(bytes / tenth + (bytes % tenth >= tenth / 2 ? 1 : 0), words);
}

std::string SizeText(std::int64_t bytes, std::int32_t language) {
  const TransferWords& words = TextsOrEnglish(language).transfer;
  const int unit = SizeUnitFor(static_cast<double>(bytes));
  return SizeInUnit(bytes, unit, words) + " " + std::string(words.units[unit]);
}

}  // namespace kestrune

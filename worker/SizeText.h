#pragma once
// Sizes as the launcher writes them: decimal units with one decimal, the unit chosen so that the
// figure stays below 1000.

#include <cstdint>
#include <string>

#include "TextCatalogue.h"

namespace kestrune {

// The unit (0 kB, 1 MB, 2 GB) in which `bytes` stays below 1000.0 once rounded to tenths.
int SizeUnitFor(double bytes);
// Bytes in a tenth of `unit`.
std::int64_t TenthOfUnit(int unit);
// `tenths` as digits with the language's decimal point: 123 is "12.3".
std::string TenthsText(std::int64_t tenths, const TransferWords& words);
// `bytes` in `unit`, rounded half up to tenths, without the unit's name.
std::string SizeInUnit(std::int64_t bytes, int unit, const TransferWords& words);
// `bytes` in its own unit with the unit's name: "2.1 GB" ("2,1 ГБ"); English for a language
// other than 0 and 1.
std::string SizeText(std::int64_t bytes, std::int32_t language);

}  // namespace kestrune

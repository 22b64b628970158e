// Download rate caps as people write them, and the short form the launcher writes back.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "http/RateText.h"

namespace kestrune::http {
namespace {

// Each case pairs a text ParseRate must accept with the byte count it yields. The suffix k or K
// multiplies by a thousand, and M or m by a million. Leading zeros and any number of trailing zero
// decimals are allowed as long as the product is a whole byte count, so "1.000001M" gives 1000001.
// The largest accepted value is the int64 maximum, reached both as a plain number and with M.
TEST(ParseRate, TakesBytesPerSecondPlainOrWithASuffix) {
  const struct {
    const char* text;
    std::int64_t bytes;
  } cases[] = {
      {"0", 0},
      {"0k", 0},
      {"0.0M", 0},
      {"16000", 16000},
      {"16k", 16000},
      {"16K", 16000},
      {"800k", 800000},
      {"5M", 5000000},
      {"5m", 5000000},
      {"2.5M", 2500000},
      {"1.000001M", 1000001},
      {"2.50000000000000000000M", 2500000},
      {"16000.000", 16000},
      {"0016k", 16000},
      {"9223372036854775807", INT64_C(9223372036854775807)},
      {"9223372036854.775807M", INT64_C(9223372036854775807)},
  };
  // A thrown invalid_argument becomes a failure naming the text, so one refused case does not end
  // the loop over the rest.
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(ParseRate(c.text), c.bytes) << c.text;
    } catch (const std::invalid_argument& e) {
      ADD_FAILURE() << c.text << ": " << e.what();
    }
  }
}

// Each refused text is paired with a fragment its exception message must contain. The cases cover
// surrounding or inner spaces, signs, unknown or doubled suffixes, malformed decimals, exponents
// and hex, fractions of a byte, values past int64, and nonzero values below 16000 bytes.
TEST(ParseRate, RefusesAnythingElseSayingWhy) {
  const struct {
    const char* text;
    const char* why;  // a part of the message
  } cases[] = {
      {"", "'' is no download rate"},
      {" 5M", "' 5M' is no download rate"},
      {"5M ", "is no download rate"},
      {"5 M", "is no download rate"},
      {"5MB", "is no download rate"},
      {"5G", "is no download rate"},
      {"M", "is no download rate"},
      {"-5M", "is no download rate"},
      {"+5M", "is no download rate"},
      {".5M", "is no download rate"},
      {"5.M", "is no download rate"},
      {"1.2.3M", "is no download rate"},
      {"1e6", "is no download rate"},
      {"0x10000", "is no download rate"},
      {"16000.5", "a fraction of a byte"},
      {"1.0000005M", "a fraction of a byte"},
      {"9223372036854775808", "too large"},
      {"9223372036855M", "too large"},
      {"99999999999999999999999k", "too large"},
      {"1", "the lowest is 16k (or 0 for no limit)"},
      {"15999", "too low"},
      {"15.999k", "too low"},
      {"0.01k", "too low"},
  };
  for (const auto& c : cases) {
    try {
      // Reaching this line means ParseRate returned instead of throwing, which is itself the
      // failure.
      const std::int64_t bytes = ParseRate(c.text);
      ADD_FAILURE() << "'" << c.text << "' gave " << bytes;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << c.text << ": " << e.what();
    }
  }
}

// RateText uses the largest suffix that divides the count exactly, and otherwise the plain number.
// So 1500000 is not a whole number of M and becomes "1500k", while 16001 stays plain. The second
// check proves that every written form parses back to the same count.
TEST(RateText, WritesTheShortFormThatParsesBack) {
  const struct {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0"},
      {16000, "16k"},
      {16001, "16001"},
      {800000, "800k"},
      {1000000, "1M"},
      {1500000, "1500k"},
      {2000000, "2M"},
      {5000000, "5M"},
      {10000000, "10M"},
      {20000000, "20M"},
      {INT64_C(9223372036854775807), "9223372036854775807"},
      {INT64_C(9223372036854000000), "9223372036854M"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RateText(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(ParseRate(RateText(c.bytes)), c.bytes) << c.bytes;
  }
}

}  // namespace
}  // namespace kestrune::http

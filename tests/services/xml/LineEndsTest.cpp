// The line-end normalisation of downloaded documents before the XML reader sees them.

#include "xml/LineEnds.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune {
namespace {

TEST(NormalizeLineEnds, EveryLineEndsInCrLf) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case c :
       {Case{"", ""}, Case{"a", "a\r\n"}, Case{"a\r\n", "a\r\n"}, Case{"a\nb", "a\r\nb\r\n"},
        Case{"a\rb\r", "a\r\nb\r\n"}, Case{"a\n\r\nb", "a\r\n\r\nb\r\n"},
        Case{"a\n\rb", "a\r\n\r\nb\r\n"}, Case{"\n", "\r\n"}, Case{"a\r\r\n", "a\r\n\r\n"}}) {
    const std::string in = c.in;
    EXPECT_EQ(NormalizeLineEnds(in), c.out) << testing::PrintToString(in);
    // In two pieces, cut anywhere (between a CR and its LF too), and in pieces of one byte.
    for (std::size_t cut = 0; cut <= in.size(); ++cut) {
      LineEndNormalizer normalizer;
      std::string out;
      normalizer.Feed(in.substr(0, cut), out);
      normalizer.Feed(in.substr(cut), out);
      normalizer.Finish(out);
      EXPECT_EQ(out, c.out) << testing::PrintToString(in) << " cut at " << cut;
    }
    LineEndNormalizer normalizer;
    std::string out;
    for (const char byte : in) normalizer.Feed(std::string_view(&byte, 1), out);
    normalizer.Finish(out);
    EXPECT_EQ(out, c.out) << testing::PrintToString(in) << " byte by byte";
  }
}

}  // namespace
}  // namespace kestrune

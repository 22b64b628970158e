/*
 * Tests reading patch-list XML into PatchEntry values. Attributes become optional counts and a
 * digest, and an unreadable one flags the entry malformed instead of dropping it. Delta and step
 * children are kept only when well-formed, and a bad one never spoils its entry. Archive elements
 * below the root are gathered in document order at any depth; ForEachPatchEntry streams them and
 * hands each over before the text's end is read. PatchList and QueuedFiles must give back exactly
 * what ReadPatchEntries gives, while ParseCrc32 and DeltaName are checked on their own.
 */
#include "PatchEntry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PatchList.h"
#include "xml/XmlDocument.h"

namespace kestrune {
namespace {

// A 64-digit lower-case hex string used as a well-formed sha256 throughout; the tests only compare
// it as text.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(ReadPatchEntries, ReadsEveryAttributeAndMarksUnreadableOnes) {
  struct Case {
    const char* what;
    std::string attributes;  // after filename="f"
    // An empty optional means the attribute was absent, empty or unreadable.
    std::optional<std::uint64_t> size, packed;
    // A short or non-hex digest is still kept as written, but its entry is marked malformed.
    std::string sha256;
    bool malformed;
  } cases[] = {
      {"plain, as lists were", R"(original="CBF43926")", {}, {}, "", false},
      {"all given", R"(original="CBF43926" size="9" packed="22" sha256=")" + kDigest + "\"", 9, 22,
       kDigest, false},
      {"names in any case, digest in upper case",
       R"(SIZE="0" Packed="13" Sha256=")" +
           std::string("9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08") + "\"",
       0, 13, kDigest, false},
      {"empty means not given", R"(size="" packed="" sha256="")", {}, {}, "", false},
      {"largest file offset", R"(size="9223372036854775807")", INT64_MAX, {}, "", false},
      {"beyond a file offset", R"(size="9223372036854775808")", {}, {}, "", true},
      {"sign", R"(size="+5")", {}, {}, "", true},
      {"negative", R"(packed="-1")", {}, {}, "", true},
      {"blank", R"(size=" 5")", {}, {}, "", true},
      {"trailing text", R"(packed="12kb")", {}, {}, "", true},
      {"short digest", R"(sha256="9f86d0")", {}, {}, "9f86d0", true},
      {"not hex",
       R"(sha256=")" + std::string(63, 'a') + "g\"",
       {},
       {},
       std::string(63, 'a') + "g",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto entries =
        ReadPatchEntries("<list>\n<archive filename=\"f\" " + c.attributes + "/>\n</list>");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].filename, "f");
    EXPECT_EQ(entries[0].size, c.size);
    EXPECT_EQ(entries[0].packed, c.packed);
    EXPECT_EQ(entries[0].sha256, c.sha256);
    EXPECT_EQ(entries[0].malformed, c.malformed);
  }
}

TEST(ReadPatchEntries, TakesArchivesInDocumentOrderAndTellsTheFailuresApart) {
  // The root element, though named archive, is not taken. Below it, archives count in any case and
  // at any depth, a nested one following its parent, and &amp; is decoded.
  const auto entries = ReadPatchEntries(
      "<archive filename=\"root\"><g><ARCHIVE filename=\"a\" original=\"1\">"
      "<archive filename=\"b\"/></ARCHIVE></g><archive filename=\"c &amp; d\"/></archive>");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].filename, "a");
  EXPECT_EQ(entries[0].original, "1");
  EXPECT_EQ(entries[1].filename, "b");
  EXPECT_EQ(entries[2].filename, "c & d");

  // Empty text, text with no element and an unclosed tag each throw XmlError of kind Parse or
  // Encoding.
  for (const char* text : {"", "just text", "<open"}) {
    SCOPED_TRACE(text);
    try {
      ReadPatchEntries(text);
      ADD_FAILURE() << "no XmlError";
    } catch (const XmlError& e) {
      EXPECT_TRUE(e.kind() == XmlError::Kind::Parse || e.kind() == XmlError::Kind::Encoding);
    }
  }
}

TEST(ParseCrc32, EightHexDigitsInEitherCase) {
  EXPECT_EQ(ParseCrc32("CBF43926"), 0xCBF43926u);
  EXPECT_EQ(ParseCrc32("cbf43926"), 0xCBF43926u);
  EXPECT_EQ(ParseCrc32("00000000"), 0u);
  // Exactly eight hex digits are required: seven or nine digits, a leading blank, a non-hex
  // letter, a 0x prefix or a sign each give nullopt.
  for (const char* bad :
       {"", "CBF4392", "CBF439260", " CBF4392", "CBF4392G", "0xF43926", "-BF43926"}) {
    EXPECT_EQ(ParseCrc32(bad), std::nullopt) << bad;
  }
}

TEST(ReadPatchEntries, TakesWellFormedDeltaChildrenAndIgnoresTheRest) {
  const std::string upper = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
  // A delta is taken only with an eight-digit upper-case from, a 64-digit hex digest and a packed
  // count above zero. With a repeated from the first wins, and only direct children of the archive
  // count.
  struct Case {
    const char* what;
    std::string children;
    std::vector<std::string> from;  // of the deltas taken, in order
  } cases[] = {
      {"one", R"(<delta from="0A1B2C3D" sha256=")" + kDigest + R"(" packed="40"/>)", {"0A1B2C3D"}},
      {"names in any case, digest in upper case",
       R"(<DELTA FROM="0A1B2C3D" Sha256=")" + upper + R"(" PACKED="40"/>)",
       {"0A1B2C3D"}},
      {"lower-case from",
       R"(<delta from="0a1b2c3d" sha256=")" + kDigest + R"(" packed="40"/>)",
       {}},
      {"short from", R"(<delta from="A1B2C3D" sha256=")" + kDigest + R"(" packed="40"/>)", {}},
      {"short digest", R"(<delta from="0A1B2C3D" sha256="9f86" packed="40"/>)", {}},
      {"no packed", R"(<delta from="0A1B2C3D" sha256=")" + kDigest + R"("/>)", {}},
      {"packed 0", R"(<delta from="0A1B2C3D" sha256=")" + kDigest + R"(" packed="0"/>)", {}},
      {"packed not a count",
       R"(<delta from="0A1B2C3D" sha256=")" + kDigest + R"(" packed="-4"/>)",
       {}},
      {"the same from twice: the first",
       R"(<delta from="0A1B2C3D" sha256=")" + kDigest + R"(" packed="40"/>)" +
           R"(<delta from="0A1B2C3D" sha256=")" + kDigest + R"(" packed="41"/>)" +
           R"(<delta from="FFFFFFFF" sha256=")" + kDigest + R"(" packed="42"/>)",
       {"0A1B2C3D", "FFFFFFFF"}},
      {"not a direct child",
       R"(<g><delta from="0A1B2C3D" sha256=")" + kDigest + R"(" packed="40"/></g>)",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto entries = ReadPatchEntries("<list><archive filename=\"f\" original=\"CBF43926\">" +
                                          c.children + "</archive></list>");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].malformed) << "a bad delta never spoils the entry";
    std::vector<std::string> from;
    for (const PatchDelta& d : entries[0].deltas) {
      from.push_back(d.from);
      // The upper-case digest comes back equal to kDigest, so digests are stored in lower case.
      EXPECT_EQ(d.sha256, kDigest);
    }
    EXPECT_EQ(from, c.from);
  }
  // A nested archive's delta is its own, not its parent's.
  const auto nested = ReadPatchEntries(
      R"(<list><archive filename="a"><archive filename="b"><delta from="0A1B2C3D" sha256=")" +
      kDigest + R"(" packed="7"/></archive></archive></list>)");
  // The inner archive b is entries[1] and owns the delta; a carries none.
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_TRUE(nested[0].deltas.empty());
  ASSERT_EQ(nested[1].deltas.size(), 1u);
  EXPECT_EQ(nested[1].deltas[0].packed, 7u);
  // DeltaName appends from and ".zst" to the name as given, backslash included.
  EXPECT_EQ(DeltaName("sub\\b.bin", "0A1B2C3D"), "sub\\b.bin.0A1B2C3D.zst");
}

TEST(ReadPatchEntries, TakesWellFormedStepsBesideTheDeltas) {
  const auto step = [](const std::string& from, const std::string& to, const std::string& packed) {
    return R"(<step from=")" + from + R"(" to=")" + to + R"(" sha256=")" + kDigest +
           R"(" packed=")" + packed + R"("/>)";
  };
  // A step also needs an upper-case to that differs from its from. Duplicates are judged by from
  // and to together, so the same from with another to is a second step.
  struct Case {
    const char* what;
    std::string children;
    std::vector<std::string> steps;  // "FROM>TO" of those taken, in order
  } cases[] = {
      {"one, beside a delta",
       R"(<delta from="0A1B2C3D" sha256=")" + kDigest + R"(" packed="40"/>)" +
           step("01010101", "0A1B2C3D", "9"),
       {"01010101>0A1B2C3D"}},
      {"names in any case",
       R"(<STEP FROM="01010101" TO="0A1B2C3D" SHA256=")" + kDigest + R"(" Packed="9"/>)",
       {"01010101>0A1B2C3D"}},
      {"no to", R"(<step from="01010101" sha256=")" + kDigest + R"(" packed="9"/>)", {}},
      {"lower-case to", step("01010101", "0a1b2c3d", "9"), {}},
      {"a step that makes what it starts from", step("01010101", "01010101", "9"), {}},
      {"packed 0", step("01010101", "0A1B2C3D", "0"), {}},
      {"the same from and to twice: the first; another to is another step",
       step("01010101", "0A1B2C3D", "9") + step("01010101", "0A1B2C3D", "8") +
           step("01010101", "02020202", "7"),
       {"01010101>0A1B2C3D", "01010101>02020202"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto entries = ReadPatchEntries("<list><archive filename=\"f\" original=\"CBF43926\">" +
                                          c.children + "</archive></list>");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].malformed) << "a bad step never spoils the entry";
    std::vector<std::string> steps;
    for (const PatchDelta& d : entries[0].steps) steps.push_back(d.from + ">" + d.to);
    EXPECT_EQ(steps, c.steps);
    // Deltas carry an empty to, which tells them apart from steps sharing the PatchDelta type.
    for (const PatchDelta& d : entries[0].deltas) EXPECT_TRUE(d.to.empty());
  }
  // With a to present, DeltaName puts both from and to before ".zst".
  EXPECT_EQ(DeltaName("sub\\b.bin", PatchDelta{"01010101", kDigest, 9, "0A1B2C3D"}),
            "sub\\b.bin.01010101.0A1B2C3D.zst");
}

// A list of 200 000 entries, made here, whose root element is never closed: a reader that
// built the document first would fail before handing over any entry; the stream hands over
// every entry, whole and in order, and only then fails.
TEST(ForEachPatchEntry, HandsOverEveryEntryBeforeTheEndOfTheTextIsRead) {
  constexpr int kEntries = 200000;
  std::string text = "<?xml version=\"1.0\"?>\n<patchlist>\n";
  for (int i = 0; i < kEntries; ++i) {
    // Names run 500 to a folder, so entry 0 is d0\f0.txt and entry 199999 lies in d399.
    const std::string name = "d" + std::to_string(i / 500) + "\\f" + std::to_string(i) + ".txt";
    text += "  <archive filename=\"" + name + "\" original=\"CBF43926\" size=\"" +
            std::to_string(i) + "\"";
    // Entries 7, 1007, … 199007 get a delta child with CRLF line ends and packed i+1; the rest are
    // self-closing.
    if (i % 1000 == 7) {
      text += ">\r\n    <delta from=\"0A1B2C3D\" sha256=\"" + kDigest + "\" packed=\"" +
              std::to_string(i + 1) + "\"/>\r\n  </archive>\n";
    } else {
      text += "/>\n";
    }
  }
  std::vector<PatchEntry> taken;
  try {
    // The callback receives each entry as an rvalue and moves it into taken.
    ForEachPatchEntry(text, [&taken](PatchEntry&& entry) { taken.push_back(std::move(entry)); });
    ADD_FAILURE() << "no XmlError";
  } catch (const XmlError& e) {
    EXPECT_EQ(e.kind(), XmlError::Kind::Parse);
  }
  // Every entry is handed over before the error about the unclosed root.
  ASSERT_EQ(taken.size(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(taken.front().filename, "d0\\f0.txt");
  EXPECT_EQ(taken.back().filename, "d399\\f199999.txt");
  EXPECT_EQ(taken.back().size, 199999u);
  for (const int i : {7, 1007, 199007}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(taken[i].original, "CBF43926");
    ASSERT_EQ(taken[i].deltas.size(), 1u);
    EXPECT_EQ(taken[i].deltas[0].from, "0A1B2C3D");
    EXPECT_EQ(taken[i].deltas[0].packed, static_cast<std::uint64_t>(i + 1));
    // The following entry has no delta, so a delta never leaks into the next archive.
    EXPECT_TRUE(taken[i + 1].deltas.empty());
  }
  // Closed, the same text is a list of the same entries.
  EXPECT_EQ(ReadPatchEntries(text + "</patchlist>\n"), taken);
}

// The compact list gives back each entry as the reader gave it, whatever its fields hold.
TEST(PatchList, GivesBackEveryEntryAsRead) {
  // The entries mix well-formed, malformed, missing and empty fields, so the list is shown keeping
  // values as read rather than checking them again.
  const std::string text =
      "<list>\n"
      "<archive filename=\"a\" original=\"CBF43926\" size=\"9\" packed=\"22\" sha256=\"" +
      kDigest +
      "\"/>\n"
      "<archive filename=\"sub\\b c\" original=\"cbf43926\"/>\n"
      "<archive filename=\"\" original=\"1\" size=\"x\" sha256=\"9F86\"/>\n"
      "<archive original=\"CBF4392G\" packed=\"0\" sha256=\"" +
      std::string(64, 'g') +
      "\"/>\n"
      "<archive filename=\"d\" original=\"00000000\">"
      "<delta from=\"0A1B2C3D\" sha256=\"" +
      kDigest + "\" packed=\"40\"/><delta from=\"FFFFFFFF\" sha256=\"" + std::string(64, 'A') +
      "\" packed=\"41\"/></archive>\n"
      "<archive filename=\"e\"/>\n"
      "<archive filename=\"s\" original=\"00000001\"><step from=\"0A1B2C3D\" to=\"FFFFFFFF\" "
      "sha256=\"" +
      kDigest +
      "\" packed=\"43\"/></archive>\n"
      "</list>\n";
  const std::vector<PatchEntry> entries = ReadPatchEntries(text);
  ASSERT_EQ(entries.size(), 7u);
  // PatchList::Read gets the same text and must match ReadPatchEntries line for line.
  const PatchList list = PatchList::Read(text);
  ASSERT_EQ(list.size(), entries.size());
  for (std::size_t line = 0; line < entries.size(); ++line) {
    SCOPED_TRACE(line);
    EXPECT_EQ(list.Entry(line), entries[line]);
    EXPECT_EQ(list.Name(line), entries[line].filename);
    EXPECT_EQ(list.Original(line), entries[line].original);
    EXPECT_EQ(list.Packed(line), entries[line].packed);
    // HasDeltas is true for steps as well as for deltas.
    EXPECT_EQ(list.HasDeltas(line), !entries[line].deltas.empty() || !entries[line].steps.empty());
  }
  EXPECT_EQ(list.Entry(4).deltas.size(), 2u);
  // PatchDelta's fields go from, sha256, packed, then to, as in the DeltaName call above.
  EXPECT_EQ(list.Entry(6).steps, (std::vector<PatchDelta>{{"0A1B2C3D", kDigest, 43, "FFFFFFFF"}}));

  // QueuedFiles holds list line numbers: Line gives the line back, while operator[] and Name look
  // the entry up in the list.
  QueuedFiles queued(list);
  queued.push_back(4);
  queued.push_back(1);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued.Line(0), 4u);
  EXPECT_EQ(queued[1], entries[1]);
  EXPECT_EQ(queued.Name(1), "sub\\b c");
}

}  // namespace
}  // namespace kestrune

// The publisher's plan without packing: from the previous lists, what the output folder
// holds, the release's files (with the digests the packing threads would read) and the
// options, which files are packed, kept and dropped, and which deltas are kept or made.

#include "PublishPlan.h"

#include "PublishSteps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// A SHA-256 of the full 64 hex digits, made of one repeated digit; the steps in the expectations
// show only the first digit, so Sha('1') reads there as "(1)".
std::string Sha(char digit) {
  return std::string(64, digit);
}

// One `archive` element as a publisher writes it, with a `step` for each of `deltas` that has
// a `to`; `packed` 0 and an empty `sha` leave the attribute out, as lists of older publishers
// do.
std::string Archive(const std::string& name, const std::string& crc, std::uint64_t size,
                    std::uint64_t packed, const std::string& sha,
                    const std::vector<PatchDelta>& deltas = {}) {
  // The previous list stores the CRC-32 in `original` and the unpacked size in `size`; the tests
  // pass these in the same form as the release files they are compared with.
  std::string xml = "<archive filename=\"" + name + "\" original=\"" + crc + "\" size=\"" +
                    std::to_string(size) + "\"";
  // With packed 0 the attribute is missing rather than "0", as in
  // an_older_list_without_packed_and_sha256_still_keeps.
  if (packed) xml += " packed=\"" + std::to_string(packed) + "\"";
  if (!sha.empty()) xml += " sha256=\"" + sha + "\"";
  xml += ">";
  for (const PatchDelta& d : deltas) {
    // A delta without `to` is written as a plain `delta` element. One with a `to` becomes a `step`
    // that leads to that version rather than to the listed one, as the chains in
    // three_releases_keep_steps_within_three_hops do.
    xml += d.to.empty() ? "<delta" : "<step to=\"" + d.to + "\"";
    // Both kinds always carry `packed`, even when it is 0, unlike the archive itself.
    xml += " from=\"" + d.from + "\" sha256=\"" + d.sha256 + "\" packed=\"" +
           std::to_string(d.packed) + "\"/>";
  }
  // The archive is closed with an end tag even when it has no children.
  return xml + "</archive>";
}

// A well-formed list with one archive per line. The case a_list_that_proves_nothing_packs_again
// passes raw XML instead, so that a broken list is read as well.
std::string List(const std::vector<std::string>& archives) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<patchlist>\n";
  for (const std::string& a : archives) xml += a + "\n";
  return xml + "</patchlist>\n";
}

// A release file as the packing threads learn it, and its namesakes in the --delta-from
// folders, in their order.
struct ReleaseFile {
  std::string name;
  // Unpacked size in bytes. Together with crc and sha it is what the plan compares with the listed
  // archive.
  std::uint64_t size = 0;
  std::string crc;
  std::string sha;
  // Each gives a delta for the plan to consider, in order. Duplicate `from` CRCs and the file's
  // own CRC are allowed, and the plan skips them.
  std::vector<PatchDelta> references = {};  // from and sha256 of each; `packed` unused
};

// One parameterised case: the output folder before the run, the release as the packing threads
// would see it, and the sets and lines the plan must produce.
struct PlanCase {
  const char* name = "";
  // Which lists this run writes. The other list's archives reach PlanDrops through previous.other,
  // as the_list_left_alone cases show.
  PatchLists lists = PatchLists::Both;
  std::string normalList = {};    // the previous patchlist.xml; empty: none
  std::string criticalList = {};  // likewise criticalpatchlist.xml
  // Files under files/ before the run, "/" separated, with their sizes.
  std::map<std::string, std::uint64_t> published = {};
  std::vector<ReleaseFile> release = {};
  // What the plan decides.
  std::set<std::string> pack = {};
  std::set<std::string> keep = {};
  // Compared as a vector, so the order matters: release files in order, each one's references in
  // order, then the deltas PlanChain added.
  std::vector<std::string> deltas = {};  // "NAME from CRC: keep", "...: make" or "...: carry"
  // Passed to PlanChain as the number of releases whose steps are kept. At 0 every listed step and
  // delta goes, as without_delta_releases_listed_steps_and_deltas_go expects.
  int releases = 0;                      // --delta-releases
  // "NAME from CRC to CRC (first digit of sha256): keep", or "...: copy" of a listed delta.
  std::vector<std::string> steps = {};
  // Names as PlanDrops returns them: a file's .lzma shows by the archive name without extension
  // ("stale", "sub\\gone"), and a delta by its file name under files/.
  std::set<std::string> drop = {};
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const PlanCase& c, std::ostream* os) {
  *os << c.name;
}

// The output folder as a previous run left it: the lists and the files under files/.
void WriteOutputFolder(const Layout& layout, const PlanCase& c) {
  // Created even when `published` is empty, so every case starts with a files folder to list.
  fs::create_directories(layout.files);
  if (!c.normalList.empty()) test::WriteFile(test::Utf8(layout.out / kPatchListName), c.normalList);
  if (!c.criticalList.empty()) {
    test::WriteFile(test::Utf8(layout.out / kCriticalPatchListName), c.criticalList);
  }
  // Each file gets `size` bytes of 'x'. The plan reads only sizes, so a size that differs from the
  // list's `packed` stands for a replaced file (case "c" with 21 against 20).
  for (const auto& [name, size] : c.published) {
    fs::create_directories((layout.files / name).parent_path());
    test::WriteFile(test::Utf8(layout.files / name), std::string(size, 'x'));
  }
}

// Absent gives nullopt rather than 0, so a missing .lzma (case "d") is told apart from an empty
// one.
std::optional<std::uint64_t> SizeOf(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  return fs::file_size(path);
}

// CRC-32 values as the lists hold them: kA and kB for release files, and kOld and kOlder for
// earlier versions that deltas start from.
const std::string kA = "0000000A";
const std::string kB = "0000000B";
const std::string kOld = "000000D1";
const std::string kOlder = "000000D2";
// A file's versions, oldest first.
const std::string kV1 = "000000C1";
const std::string kV2 = "000000C2";
const std::string kV3 = "000000C3";
const std::string kV4 = "000000C4";
const std::string kV5 = "000000C5";

std::string Zst(const std::string& name, const std::string& from, const std::string& to = {}) {
  return name + "." + from + (to.empty() ? "" : "." + to) + ".zst";
}

class PublishPlan : public testing::TestWithParam<PlanCase> {};

// Runs the publisher's planning calls in the order a publish does, without packing, and records
// each decision as a string to compare with the case.
TEST_P(PublishPlan, DecidesPackKeepDeltasAndDrops) {
  const PlanCase& c = GetParam();
  test::TempDir dir;
  PublishOptions options;
  options.releaseDir = dir.file("release");
  options.outDir = dir.file("out");
  options.lists = c.lists;
  // The layout gives the output folder, its files/ folder and the list paths used below. The
  // folder has to be written after this so the paths agree.
  const Layout layout = LayoutOf(options);
  WriteOutputFolder(layout, c);

  // Read once, after the folder is written. `known` feeds every per-file decision, and `other`
  // feeds only the drops.
  const PreviousLists previous = ReadPreviousLists(layout);
  std::vector<Entry> entries;
  std::set<std::string> pack, keep;
  std::vector<std::string> deltas, steps;
  for (const ReleaseFile& f : c.release) {
    Entry e;
    e.name = f.name;
    std::string path = f.name;
    // "sub\\b" becomes files/sub/b.lzma, the path WriteOutputFolder used for "sub/b.lzma".
    std::replace(path.begin(), path.end(), '\\', '/');
    e.target = layout.files / (path + ".lzma");
    e.size = f.size;
    e.crc = f.crc;
    e.sha256 = f.sha;
    // Whatever .lzma is on disk now, or nullopt. PlanFile weighs it against the listed `packed`.
    e.lzmaSize = SizeOf(e.target);
    // Sets e.pack. A file is kept only when it matches its listed archive and the .lzma on disk
    // matches too; any other mismatch in the list case packs it.
    PlanFile(e, previous.known);
    (e.pack ? pack : keep).insert(e.name);
    for (const PatchDelta& r : f.references) {
      // The size of the delta already at the target this file and `from` would use, or nullopt, so
      // PlanDelta can tell a listed .zst that is still as listed.
      const Reference old{r.from, r.sha256, SizeOf(DeltaTarget(e, r.from))};
      DeltaPlan plan = PlanDelta(e, old, previous.known);
      // Skipped references leave no line. In deltas_from_each_earlier_version_that_differs, the
      // file's own CRC and the second kOld produce nothing.
      if (plan.step == DeltaStep::Skip) continue;
      deltas.push_back(e.name + " from " + plan.delta.from +
                       (plan.step == DeltaStep::KeepListed ? ": keep" : ": make"));
      // Added before PlanChain runs, so the chain sees the deltas made in this run, such as the
      // one from the replaced version.
      e.deltas.push_back(plan.delta);
    }
    // Records how many deltas came from the references. Anything PlanChain appends after this
    // count is a listed delta carried over and is labelled "carry".
    const std::size_t made = e.deltas.size();
    PlanChain(e, previous.known, c.releases);
    for (std::size_t i = made; i < e.deltas.size(); ++i) {
      deltas.push_back(e.name + " from " + e.deltas[i].from + ": carry");
    }
    // Each step must sit at files/<path>.<from>.<to>.zst. A copy takes a listed delta's bytes
    // under that new name, and a kept step is already there.
    for (const Delta& s : e.steps) {
      EXPECT_EQ(s.target, layout.files / (path + "." + s.from + "." + s.to + ".zst"));
      steps.push_back(e.name + " from " + s.from + " to " + s.to + " (" + s.sha256.substr(0, 1) +
                      "): " + (s.copyOf.empty() ? "keep" : "copy"));
    }
    // Moved only after all its deltas and steps are recorded, since PlanDrops needs the complete
    // entries.
    entries.push_back(std::move(e));
  }
  std::set<std::string> drop;
  // Everything under files/ is weighed against all entries and against the list this run leaves
  // alone. Only the returned names are compared, not their paths.
  for (const auto& [name, path] : PlanDrops(ListPublished(layout.files), entries, previous.other)) {
    drop.insert(name);
  }

  // Sets for pack, keep and drop, since their order is not part of the plan. Vectors for deltas
  // and steps.
  EXPECT_EQ(pack, c.pack);
  EXPECT_EQ(keep, c.keep);
  EXPECT_EQ(deltas, c.deltas);
  EXPECT_EQ(steps, c.steps);
  EXPECT_EQ(drop, c.drop);
}

// Each case is named by its `name` field, so it must be letters, digits and underscores only for
// gtest to accept it.
INSTANTIATE_TEST_SUITE_P(
    Runs, PublishPlan,
    testing::Values(
        PlanCase{.name = "first_run_packs_everything",
                 .release = {{"a", 5, kA, Sha('a')}, {"sub\\b", 7, kB, Sha('b')}},
                 .pack = {"a", "sub\\b"}},
        PlanCase{
            .name = "listed_with_its_lzma_is_kept_anything_else_packed",
            .normalList =
                List({Archive("a", kA, 5, 20, Sha('a')), Archive("b", kB, 7, 30, Sha('b')),
                      Archive("c", kA, 5, 20, Sha('a')), Archive("d", kA, 5, 20, Sha('a')),
                      Archive("e", kA, 5, 20, Sha('a')), Archive("f", kA, 5, 20, Sha('a'))}),
            .published =
                {{"a.lzma", 20}, {"b.lzma", 30}, {"c.lzma", 21}, {"e.lzma", 20}, {"f.lzma", 20}},
            .release = {{"a", 5, kA, Sha('a')},   // as listed
                        {"b", 7, kA, Sha('b')},   // another CRC-32
                        {"c", 5, kA, Sha('a')},   // its .lzma replaced since
                        {"d", 5, kA, Sha('a')},   // its .lzma gone
                        {"e", 5, kA, Sha('e')},   // the same CRC-32 and size, another SHA-256
                        {"f", 6, kA, Sha('a')}},  // another size
            .pack = {"b", "c", "d", "e", "f"},
            .keep = {"a"}},
        PlanCase{.name = "an_older_list_without_packed_and_sha256_still_keeps",
                 .criticalList = List({Archive("a", kA, 5, 0, "")}),
                 .published = {{"a.lzma", 99}},
                 .release = {{"a", 5, kA, Sha('a')}},
                 .keep = {"a"}},
        PlanCase{.name = "a_list_that_proves_nothing_packs_again",
                 .normalList = "<patchlist><archive filename=\"a\" original=\"0000000A\"/>",
                 .criticalList = List({"<archive filename=\"a\" original=\"0000000A\"/>"}),
                 .published = {{"a.lzma", 20}},
                 .release = {{"a", 5, kA, Sha('a')}},
                 .pack = {"a"}},
        PlanCase{.name = "files_gone_from_the_release_and_their_deltas_are_dropped",
                 .normalList = List({Archive("a", kA, 5, 20, Sha('a'), {{kOld, Sha('d'), 9}}),
                                     Archive("sub\\gone", kB, 7, 30, Sha('b'))}),
                 .published = {{"a.lzma", 20},
                               {"a." + kOld + ".zst", 9},
                               {"sub/gone.lzma", 30},
                               {"sub/gone." + kOld + ".zst", 4},
                               {"sub/notes.txt", 3}},
                 .release = {{"a", 5, kA, Sha('a')}},
                 .keep = {"a"},
                 .drop = {"a." + kOld + ".zst", "sub\\gone", "sub\\gone." + kOld + ".zst"}},
        PlanCase{.name = "the_list_left_alone_keeps_its_files_and_is_known",
                 .lists = PatchLists::NormalOnly,
                 .criticalList = List({Archive("a", kA, 5, 20, Sha('a')),
                                       Archive("only-critical", kB, 7, 30, Sha('b'),
                                               {{kOld, Sha('d'), 9}})}),
                 .published = {{"a.lzma", 20},
                               {"only-critical.lzma", 30},
                               {"only-critical." + kOld + ".zst", 9},
                               {"stale.lzma", 1}},
                 .release = {{"a", 5, kA, Sha('a')}},
                 .keep = {"a"},
                 .drop = {"stale"}},
        PlanCase{.name = "deltas_from_each_earlier_version_that_differs",
                 .published = {{"a.lzma", 20}},
                 .release = {{"a",
                              5,
                              kA,
                              Sha('a'),
                              {{kOld, Sha('d'), 0},
                               {kA, Sha('a'), 0},    // the same file
                               {kOld, Sha('e'), 0},  // a delta from this CRC-32 is there
                               {kOlder, Sha('f'), 0}}}},
                 .pack = {"a"},
                 .deltas = {"a from " + kOld + ": make", "a from " + kOlder + ": make"}},
        PlanCase{.name = "a_kept_file_keeps_the_listed_deltas_whose_zst_is_as_listed",
                 .normalList = List({Archive("a", kA, 5, 20, Sha('a'),
                                             {{kOld, Sha('d'), 9}, {kOlder, Sha('f'), 8}}),
                                     Archive("b", kB, 7, 30, Sha('b'), {{kOld, Sha('d'), 9}})}),
                 .published = {{"a.lzma", 20},
                               {"a." + kOld + ".zst", 9},
                               {"a." + kOlder + ".zst", 7},  // not as listed
                               {"b.lzma", 30},
                               {"b." + kOld + ".zst", 9}},
                 .release = {{"a", 5, kA, Sha('a'), {{kOld, Sha('d'), 0}, {kOlder, Sha('f'), 0}}},
                             // changed: its listed delta is made again
                             {"b", 7, kA, Sha('b'), {{kOld, Sha('d'), 0}}}},
                 .pack = {"b"},
                 .keep = {"a"},
                 .deltas = {"a from " + kOld + ": keep", "a from " + kOlder + ": make",
                            "b from " + kOld + ": make"}},
        PlanCase{.name = "a_changed_file_turns_its_listed_deltas_into_steps_to_the_replaced_one",
                 .normalList = List({Archive("a", kV3, 5, 20, Sha('a'),
                                             {{kV1, Sha('1'), 9}, {kV2, Sha('2'), 8}})}),
                 .published = {{"a.lzma", 20}, {Zst("a", kV1), 9}, {Zst("a", kV2), 8}},
                 // The delta from the replaced version, decoded from a.lzma.
                 .release = {{"a", 6, kV4, Sha('b'), {{kV3, Sha('a'), 0}}}},
                 .pack = {"a"},
                 .deltas = {"a from " + kV3 + ": make"},
                 .releases = 3,
                 .steps = {"a from " + kV1 + " to " + kV3 + " (1): copy",
                           "a from " + kV2 + " to " + kV3 + " (2): copy"},
                 .drop = {Zst("a", kV1), Zst("a", kV2)}},
        PlanCase{.name = "no_delta_from_the_replaced_version_no_step_leads_anywhere",
                 .normalList = List({Archive("a", kV3, 5, 20, Sha('a'), {{kV1, Sha('1'), 9}})}),
                 .published = {{"a.lzma", 20}, {Zst("a", kV1), 9}},
                 .release = {{"a", 6, kV4, Sha('b')}},
                 .pack = {"a"},
                 .releases = 3,
                 .drop = {Zst("a", kV1)}},
        PlanCase{.name = "three_releases_keep_steps_within_three_hops",
                 .normalList = List({Archive(
                     "a", kV4, 5, 20, Sha('a'),
                     {{kV3, Sha('3'), 9}, {kV2, Sha('2'), 8, kV3}, {kV1, Sha('1'), 7, kV2}})}),
                 .published = {{"a.lzma", 20},
                               {Zst("a", kV3), 9},
                               {Zst("a", kV2, kV3), 8},
                               {Zst("a", kV1, kV2), 7}},
                 .release = {{"a", 6, kV5, Sha('b'), {{kV4, Sha('a'), 0}}}},
                 .pack = {"a"},
                 .deltas = {"a from " + kV4 + ": make"},
                 .releases = 3,
                 .steps = {"a from " + kV2 + " to " + kV3 + " (2): keep",
                           "a from " + kV3 + " to " + kV4 + " (3): copy"},
                 .drop = {Zst("a", kV3), Zst("a", kV1, kV2)}},
        PlanCase{.name = "two_releases_keep_steps_within_two_hops",
                 .normalList = List({Archive(
                     "a", kV4, 5, 20, Sha('a'),
                     {{kV3, Sha('3'), 9}, {kV2, Sha('2'), 8, kV3}, {kV1, Sha('1'), 7, kV2}})}),
                 .published = {{"a.lzma", 20},
                               {Zst("a", kV3), 9},
                               {Zst("a", kV2, kV3), 8},
                               {Zst("a", kV1, kV2), 7}},
                 .release = {{"a", 6, kV5, Sha('b'), {{kV4, Sha('a'), 0}}}},
                 .pack = {"a"},
                 .deltas = {"a from " + kV4 + ": make"},
                 .releases = 2,
                 .steps = {"a from " + kV3 + " to " + kV4 + " (3): copy"},
                 .drop = {Zst("a", kV3), Zst("a", kV2, kV3), Zst("a", kV1, kV2)}},
        PlanCase{.name = "an_unchanged_file_keeps_the_deltas_and_steps_whose_zst_is_as_listed",
                 .normalList = List({Archive("a", kV3, 5, 20, Sha('a'),
                                             {{kV2, Sha('2'), 9},
                                              {kV1, Sha('1'), 8},
                                              {kV1, Sha('1'), 7, kV2},
                                              {kOld, Sha('d'), 6, kV2}})}),
                 .published = {{"a.lzma", 20},
                               {Zst("a", kV2), 9},
                               {Zst("a", kV1), 5},  // not as listed
                               {Zst("a", kV1, kV2), 7}},
                 .release = {{"a", 5, kV3, Sha('a')}},
                 .keep = {"a"},
                 .deltas = {"a from " + kV2 + ": carry"},
                 .releases = 2,
                 .steps = {"a from " + kV1 + " to " + kV2 + " (1): keep"},
                 .drop = {Zst("a", kV1)}},
        PlanCase{.name = "without_delta_releases_listed_steps_and_deltas_go",
                 .normalList = List({Archive("a", kV3, 5, 20, Sha('a'),
                                             {{kV2, Sha('2'), 9}, {kV1, Sha('1'), 7, kV2}})}),
                 .published = {{"a.lzma", 20}, {Zst("a", kV2), 9}, {Zst("a", kV1, kV2), 7}},
                 .release = {{"a", 5, kV3, Sha('a')}},
                 .keep = {"a"},
                 .drop = {Zst("a", kV2), Zst("a", kV1, kV2)}},
        PlanCase{.name = "a_file_back_at_an_older_version_needs_no_step_from_it",
                 .normalList = List({Archive("a", kV2, 5, 20, Sha('a'),
                                             {{kV1, Sha('1'), 9}, {kV1, Sha('1'), 7, kV3}})}),
                 .published = {{"a.lzma", 20}, {Zst("a", kV1), 9}, {Zst("a", kV1, kV3), 7}},
                 .release = {{"a", 6, kV1, Sha('1'), {{kV2, Sha('a'), 0}}}},
                 .pack = {"a"},
                 .deltas = {"a from " + kV2 + ": make"},
                 .releases = 3,
                 .drop = {Zst("a", kV1), Zst("a", kV1, kV3)}},
        PlanCase{.name = "the_same_crc_with_other_content_keeps_no_chain",
                 .normalList = List({Archive("a", kV3, 5, 20, Sha('a'),
                                             {{kV2, Sha('2'), 9}, {kV1, Sha('1'), 7, kV2}})}),
                 .published = {{"a.lzma", 20}, {Zst("a", kV2), 9}, {Zst("a", kV1, kV2), 7}},
                 .release = {{"a", 5, kV3, Sha('b')}},
                 .pack = {"a"},
                 .releases = 3,
                 .drop = {Zst("a", kV2), Zst("a", kV1, kV2)}},
        PlanCase{.name = "the_list_left_alone_keeps_its_steps",
                 .lists = PatchLists::NormalOnly,
                 .criticalList = List({Archive("b", kV2, 7, 30, Sha('b'),
                                               {{kV1, Sha('1'), 9}, {kOld, Sha('d'), 4, kV1}})}),
                 .published = {{"a.lzma", 20},
                               {"b.lzma", 30},
                               {Zst("b", kV1), 9},
                               {Zst("b", kOld, kV1), 4},
                               {Zst("a", kOld, kV1), 3}},
                 .release = {{"a", 5, kA, Sha('a')}},
                 .pack = {"a"},
                 .releases = 1,
                 .drop = {Zst("a", kOld, kV1)}}),
    [](const testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune

// The life of the queued files through the download stage, driven by synthetic events: what is
// handed out next, what each ended transfer and unpacking means for its file, and the outcome.

#include "DownloadStage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace kestrune {
namespace {

using After = DownloadStage::AfterTransfer;
using Leg = DownloadStage::Leg;

// A file of the queue; `delta` a delta's `from`, or a route's versions ("A>B>C": steps from A
// to B and from B to C, then the delta from C); empty when the file comes as its .lzma.
struct QueuedFile {
  // Its server names follow from it: "a.lzma" whole, "a.0000000A.zst" for a delta, and
  // "a.0000000A.0000000B.zst" for a step.
  std::string name;
  std::string delta = {};
  // 1 MiB unless a case gives kBig for a file to be followed.
  std::uint64_t packed = 1 << 20;  // its .lzma's size in the list
};

// One event, or one question, written as the worker would meet it:
//   "next 0" / "next -"    HandOut hands out file 0 / nothing
//   "waiting 3"            from now on, 3 downloaded files wait for an unpack thread
//   "refuse 0"             file 0 cannot be fetched
//   "start 0"              its transfer begins
//   "ok 0 Unpack"          it arrived, and the stage answers Unpack
//   "answered 0"           the head of a successful answer came for it
//   "broke 0 KeepPartial"  it broke off with a partial worth resuming (its place fell silent)
//   "refused 0 Discard"    its place answered with no success (a 404)
//   "fail 0 Discard"       it failed with nothing worth resuming, and no place to blame (a full
//                          disk)
//   "installed 0"          its unpacking installed it
//   "bad 0"                its unpacking failed: the download was not what the list vouches for
//   "local 0"              its unpacking failed for this machine's reason
//   "place 0 1"            file 0 is (or was last) handed out for place 1
//   "elsewhere 0 yes"      another place is left for it should its fetch fail
//   "at 3"                 the clock reads 3 s from now on (it starts at 0); an "ok" delivers
//                          1 MiB in the time since its start
//   "second 0" / "second -"  HandOutSecond hands out file 0 / nothing
//   "start 0+" ...         "0+" is file 0's second transfer, in any step about a transfer
//   "unpack 0 a.lzma"      what is unpacked for file 0
//   "cancel"               the player cancels the run
//   "served 0 a.lzma"      the server has file 0 under that name now
//   "follow 0 yes"         file 0, just handed out, is followed while it arrives
//   "left 0 push" / "left 0 -"  its follower ended without a verdict, and the stage answers
//                          that it goes to the unpack threads now / not
struct Case {
  const char* what;
  std::vector<QueuedFile> files;
  // Passed to the stage as its backlog limit. The cases set waiting_ against it to hold back fresh
  // files.
  std::size_t backlog;
  std::vector<std::string> steps;
  // One letter per file at the end: Q queued, T fetching, U unpacking, B back to its .lzma,
  // E sent to another place, I installed, F failed.
  std::string states;
  bool anyFailed;
  std::size_t places = 1;  // the patchListFolder, and mirrors beyond one
};

// An unknown name records a failure and returns Unpack, so the case carries on to its other
// checks.
After AfterNamed(const std::string& name) {
  if (name == "Unpack") return After::Unpack;
  if (name == "FetchWhole") return After::FetchWhole;
  if (name == "Discard") return After::Discard;
  if (name == "KeepPartial") return After::KeepPartial;
  if (name == "TryElsewhere") return After::TryElsewhere;
  if (name == "ResumeElsewhere") return After::ResumeElsewhere;
  if (name == "Followed") return After::Followed;
  if (name == "AwaitFollower") return After::AwaitFollower;
  if (name == "NextStep") return After::NextStep;
  ADD_FAILURE() << "no such answer: " << name;
  return After::Unpack;
}

// NextStep is given 'N', and a value outside the enumerators gives '?'.
char Letter(DownloadStage::FileState state) {
  switch (state) {
    case DownloadStage::FileState::Queued:
      return 'Q';
    case DownloadStage::FileState::Fetching:
      return 'T';
    case DownloadStage::FileState::Unpacking:
      return 'U';
    case DownloadStage::FileState::NextStep:
      return 'N';
    case DownloadStage::FileState::FallBack:
      return 'B';
    case DownloadStage::FileState::Elsewhere:
      return 'E';
    case DownloadStage::FileState::Installed:
      return 'I';
    case DownloadStage::FileState::Failed:
      return 'F';
  }
  return '?';
}

// Owns the stage together with everything the stage is given or asked about: the queue, the
// places, the clock, the backlog count and the cancel flag.
class Script {
 public:
  // The lambda reads cancelled_ each time it is called, so a "cancel" step takes effect at the
  // stage's next question. stage_ is declared last, so places_, list_ and queued_ are built before
  // it.
  explicit Script(const Case& c)
      : places_(Places(c.places)),
        list_(List(c.files)),
        stage_(
            queued_, Deltas(c.files), c.backlog, 2, [this] { return cancelled_; }, places_) {}

  void Run(const std::string& step) {
    SCOPED_TRACE(step);
    std::istringstream words(step);
    std::string verb, arg, answer;
    words >> verb >> arg >> answer;
    // stoul stops at the '+', so "0+" still gives id 0. "at" takes its argument as seconds, not as
    // an id.
    const std::size_t id = arg.empty() || arg == "-" || verb == "at" ? 0 : std::stoul(arg);
    // A trailing '+' marks the file's second transfer; every other step is about the first.
    const Leg leg = !arg.empty() && arg.back() == '+' ? Leg::Second : Leg::First;
    if (verb == "at") {
      // The time point is that many seconds after the clock's epoch. now_ starts at the epoch, so
      // "at 3" reads 3 s.
      now_ = DownloadStage::Clock::time_point(std::chrono::seconds(std::stoi(arg)));
    } else if (verb == "second") {
      // HandOutSecond is given the backlog count and the clock. In the race cases it gives nothing
      // at 1 s and offers file 0 at 2 s.
      const std::optional<std::size_t> second = stage_.HandOutSecond(waiting_, now_);
      EXPECT_EQ(second ? std::to_string(*second) : "-", arg);
    } else if (verb == "unpack") {
      EXPECT_EQ(stage_.UnpackName(id), answer);
    } else if (verb == "next") {
      const std::optional<std::size_t> next = stage_.HandOut(waiting_);
      EXPECT_EQ(next ? std::to_string(*next) : "-", arg);
    } else if (verb == "waiting") {
      waiting_ = id;
    } else if (verb == "refuse") {
      stage_.Refused(id);
    } else if (verb == "start") {
      stage_.TransferStarted(id, leg, now_);
    } else if (verb == "answered") {
      stage_.TransferAnswered(id, leg);
    } else if (verb == "ok" || verb == "broke" || verb == "fail" || verb == "refused") {
      // Every ending delivers 1 MiB. "broke" is worth resuming and blames a silent place;
      // "refused" blames a refusing place; "fail" blames no place and leaves nothing to resume.
      DownloadStage::TransferEnd end;
      end.leg = leg;
      end.succeeded = verb == "ok";
      end.bytes = 1 << 20;
      end.worthResuming = verb == "broke";
      if (verb == "broke") end.placeFault = MirrorChoice::Failure::Silent;
      if (verb == "refused") end.placeFault = MirrorChoice::Failure::Refused;
      EXPECT_EQ(stage_.TransferEnded(id, end, now_), AfterNamed(answer));
    } else if (verb == "installed" || verb == "bad" || verb == "local") {
      // "local" passes false twice: the file was not installed, and the download is not blamed.
      stage_.UnpackEnded(id, verb == "installed", verb == "bad");
    } else if (verb == "place") {
      EXPECT_EQ(std::to_string(stage_.PlaceOf(id, leg)), answer);
    } else if (verb == "elsewhere") {
      EXPECT_EQ(stage_.ServedElsewhere(id, leg) ? "yes" : "no", answer);
    } else if (verb == "follow") {
      EXPECT_EQ(stage_.Follow(id) ? "yes" : "no", answer);
    } else if (verb == "left") {
      EXPECT_EQ(stage_.FollowerEnded(id) ? "push" : "-", answer);
    } else if (verb == "cancel") {
      cancelled_ = true;
    } else if (verb == "served") {
      EXPECT_EQ(stage_.ServedName(id), answer);
    } else {
      ADD_FAILURE() << "no such step";
    }
  }

  std::string States(std::size_t files) const {
    std::string letters;
    for (std::size_t id = 0; id < files; ++id) letters += Letter(stage_.State(id));
    return letters;
  }

  const DownloadStage& stage() const { return stage_; }

 private:
  // Folder names are numbered from 0, so "place 0 1" expects file 0 at the second folder.
  static MirrorChoice Places(std::size_t count) {
    std::vector<std::string> folders;
    for (std::size_t i = 0; i < count; ++i) folders.push_back("http://place" + std::to_string(i));
    return MirrorChoice(folders);
  }
  // Every file queued, in order.
  static PatchList List(const std::vector<QueuedFile>& files) {
    PatchList list;
    for (const QueuedFile& file : files) {
      PatchEntry entry;
      entry.filename = file.name;
      entry.packed = file.packed;
      list.Add(entry);
    }
    return list;
  }
  // "A>B>C" splits into A, B and C. That gives a step from A to B and a step from B to C, each of
  // 10 bytes with no SHA-256, then a delta from C. A single version gives only the delta. Files
  // with no route are left out.
  static DeltaChoices Deltas(const std::vector<QueuedFile>& files) {
    DeltaChoices deltas;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (files[i].delta.empty()) continue;
      std::vector<std::string> versions;
      std::istringstream route(files[i].delta);
      for (std::string version; std::getline(route, version, '>');) versions.push_back(version);
      DeltaRoute r;
      for (std::size_t v = 0; v + 1 < versions.size(); ++v) {
        r.hops.push_back(PatchDelta{versions[v], "", 10, versions[v + 1]});
      }
      r.hops.push_back(PatchDelta{versions.back(), "", 10});
      // Keyed by the file's position in the queue.
      deltas.emplace_back(i, std::move(r));
    }
    return deltas;
  }
  // Queues every line of the list, in order.
  QueuedFiles Queued(std::size_t files) const {
    QueuedFiles queued(list_);
    for (std::size_t line = 0; line < files; ++line) queued.push_back(line);
    return queued;
  }

  bool cancelled_ = false;
  std::size_t waiting_ = 0;
  DownloadStage::Clock::time_point now_{};
  MirrorChoice places_;
  PatchList list_;
  // Built from list_, which is declared before it and so is ready.
  QueuedFiles queued_{Queued(list_.size())};
  DownloadStage stage_;
};

TEST(DownloadStage, EventSequencesLeadToTheNextJobsAndTheOutcome) {
  // kBig takes the stage's kFollowFrom as the .lzma size of the files the cases expect to be
  // followed.
  constexpr std::uint64_t kBig = DownloadStage::kFollowFrom;
  // Each case traces one run. In the route case, "a.0000000A.0000000B.zst" is served first; after
  // NextStep, "a.0000000B.zst" is served and unpacked. With three places, four transfers in flight
  // go to places 0, 1, 2, 0. A second transfer's download is unpacked under
  // "a.lzma~kestrune.second".
  const Case cases[] = {
      {"a transfer that breaks off keeps its partial and fails; the next file still installs",
       {{"a"}, {"b"}},
       4,
       {"next 0", "start 0", "next 1", "start 1", "broke 0 KeepPartial", "ok 1 Unpack", "next -",
        "installed 1", "next -"},
       "FI",
       true},
      {"a failure with nothing to resume drops the download",
       {{"a"}},
       4,
       {"next 0", "start 0", "fail 0 Discard", "next -"},
       "F",
       true},
      {"a delta that does not install falls back to its .lzma, handed out before queued files",
       {{"a", "0000000A"}, {"b"}},
       1,
       {"served 0 a.0000000A.zst", "next 0", "start 0", "ok 0 Unpack", "waiting 1", "next -",
        "bad 0", "waiting 0", "served 0 a.lzma", "next 0", "next 1", "start 0", "start 1",
        "ok 0 Unpack", "ok 1 Unpack", "installed 1", "installed 0"},
       "II",
       false},
      {"a route's step arrives and its delta follows from the place chosen afresh, then unpacks",
       {{"a", "0000000A>0000000B"}, {"b"}},
       1,
       {"served 0 a.0000000A.0000000B.zst", "next 0", "start 0", "ok 0 NextStep",
        "served 0 a.0000000B.zst", "waiting 1", "next 0", "next -", "start 0", "ok 0 Unpack",
        "unpack 0 a.0000000B.zst", "installed 0", "waiting 0", "next 1"},
       "IT",
       false},
      {"a route whose last hop is refused is fetched whole, its hops forgotten",
       {{"a", "0000000A>0000000B>0000000C"}},
       4,
       {"next 0", "start 0", "ok 0 NextStep", "next 0", "start 0", "ok 0 NextStep",
        "served 0 a.0000000C.zst", "next 0", "start 0", "refused 0 FetchWhole", "served 0 a.lzma",
        "next 0", "start 0", "ok 0 Unpack", "installed 0"},
       "I",
       false},
      {"a cancel as a step arrives: nothing more of the route is fetched",
       {{"a", "0000000A>0000000B"}},
       4,
       {"next 0", "start 0", "cancel", "ok 0 Discard", "next -"},
       "F",
       true},
      {"a delta whose transfer fails is fetched whole, never resumed",
       {{"a", "0000000A"}},
       4,
       {"next 0", "start 0", "broke 0 FetchWhole", "next 0", "start 0", "broke 0 KeepPartial"},
       "F",
       true},
      {"a cancel during an unpacking: a failed delta is not replaced, an arrival not unpacked",
       {{"a", "0000000A"}, {"b"}},
       4,
       {"next 0", "start 0", "next 1", "start 1", "ok 0 Unpack", "cancel", "bad 0", "ok 1 Discard"},
       "FF",
       true},
      {"the last file ending first: the stage ends only with the first",
       {{"a"}, {"b"}, {"c"}},
       4,
       {"next 0", "next 1", "next 2", "next -", "start 0", "start 1", "start 2", "ok 2 Unpack",
        "installed 2", "ok 1 Unpack", "installed 1", "ok 0 Unpack"},
       "UII",
       false},
      {"a namesake waits for the file before it, and files after it wait in their order",
       {{"Data\\A.pak"}, {"data/a.PAK"}, {"c"}},
       4,
       {"next 0", "next -", "start 0", "ok 0 Unpack", "next -", "installed 0", "next 1", "next 2"},
       "ITT",
       false},
      {"a file refused on its way back to its .lzma fails",
       {{"a", "0000000A"}},
       4,
       {"next 0", "start 0", "fail 0 FetchWhole", "next 0", "refuse 0", "next -"},
       "F",
       true},
      {"a refused file fails at once and frees its name for a namesake",
       {{"x\\a"}, {"X/A"}},
       4,
       {"next 0", "refuse 0", "next 1"},
       "FT",
       true},
      {"no fresh file while the backlog waits for unpack threads; a fallback still goes",
       {{"a", "0000000A"}, {"b"}, {"c"}},
       2,
       {"next 0", "next 1", "start 0", "start 1", "ok 0 Unpack", "ok 1 Unpack", "waiting 2",
        "next -", "bad 0", "next 0", "next -", "waiting 1", "next 2"},
       "TUT",
       false},
      {"a file refused by one place goes to the next before any queued file; a break there fails",
       {{"a"}, {"b"}},
       4,
       {"next 0", "place 0 0", "elsewhere 0 yes", "start 0", "refused 0 TryElsewhere", "next 0",
        "place 0 1", "elsewhere 0 no", "start 0", "broke 0 KeepPartial", "next 1"},
       "FT",
       true,
       2},
      {"a break keeps its partial to be resumed at the next place",
       {{"a"}},
       4,
       {"next 0", "start 0", "broke 0 ResumeElsewhere", "next 0", "place 0 1", "start 0",
        "ok 0 Unpack", "installed 0"},
       "I",
       false,
       2},
      {"the transfers in flight spread over the places",
       {{"a"}, {"b"}, {"c"}, {"d"}},
       4,
       {"next 0", "start 0", "next 1", "start 1", "next 2", "start 2", "next 3", "start 3",
        "place 0 0", "place 1 1", "place 2 2", "place 3 0"},
       "TTTT",
       false,
       3},
      {"a download that fails its checks goes to the next place, and its own is left",
       {{"a"}, {"b"}, {"c"}},
       4,
       {"next 0", "start 0", "next 1", "place 1 1", "start 1", "ok 0 Unpack", "bad 0", "next 0",
        "place 0 1", "next 2", "place 2 1"},
       "TTT",
       false,
       2},
      {"a failure of this machine's own goes nowhere else",
       {{"a"}, {"b"}},
       4,
       {"next 0", "start 0", "fail 0 Discard", "next 1", "start 1", "ok 1 Unpack", "local 1"},
       "FF",
       true,
       2},
      {"a refused delta is tried at the next place, then whole, its places afresh",
       {{"a", "0000000A"}},
       4,
       {"next 0", "start 0", "refused 0 TryElsewhere", "next 0", "place 0 1", "start 0",
        "refused 0 FetchWhole", "served 0 a.lzma", "next 0", "place 0 0", "elsewhere 0 yes"},
       "T",
       false,
       2},
      {"a file held up at a slow place races a second transfer; the first to arrive is unpacked",
       {{"a"}, {"b"}},
       4,
       {"next 0",
        "start 0",
        "next 1",
        "place 1 1",
        "start 1",
        "at 1",
        "ok 1 Unpack",
        "installed 1",
        "next -",
        "second -",
        "at 2",
        "second 0",
        "place 0+ 1",
        "elsewhere 0+ yes",
        "second -",
        "start 0+",
        "at 3",
        "ok 0+ Unpack",
        "broke 0 Discard",
        "unpack 0 a.lzma~kestrune.second",
        "installed 0"},
       "II",
       false,
       2},
      {"the first arriving first: the second's end drops only its own download",
       {{"a"}, {"b"}},
       4,
       {"next 0", "start 0", "next 1", "start 1", "at 1", "ok 1 Unpack", "at 2", "second 0",
        "start 0+", "ok 0 Unpack", "fail 0+ Discard", "unpack 0 a.lzma"},
       "UU",
       false,
       2},
      {"a failure while the other transfer runs drops its download; the last one's is the file's",
       {{"a"}, {"b"}},
       4,
       {"next 0", "start 0", "next 1", "start 1", "at 1", "ok 1 Unpack", "at 2", "second 0",
        "start 0+", "refused 0+ Discard", "second -", "broke 0 KeepPartial"},
       "FU",
       true,
       2},
      {"no second transfer for a delta, nor before any place showed its pace",
       {{"a", "0000000A"}, {"b"}},
       4,
       {"next 0", "start 0", "next 1", "start 1", "at 10", "second -", "ok 1 Unpack", "second -"},
       "TU",
       false,
       2},
      {"a file sent elsewhere waits for its stopped transfer to end",
       {{"a"}, {"b"}},
       4,
       {"next 0", "start 0", "next 1", "start 1", "at 1", "ok 1 Unpack", "at 2", "second 0",
        "place 0+ 1", "start 0+", "ok 0+ Unpack", "bad 0", "next -", "broke 0 Discard", "next 0",
        "place 0 0", "elsewhere 0 no"},
       "TU",
       false,
       2},
      {"a place that did not even answer the transfer that lost the race is left",
       {{"a"}, {"b"}, {"c"}},
       4,
       {"next 0", "start 0", "next 1", "start 1", "answered 1", "at 1", "ok 1 Unpack", "at 2",
        "second 0", "start 0+", "ok 0+ Unpack", "broke 0 Discard", "next 2", "place 2 1"},
       "UUT",
       false,
       2},
      {"one that answered it and was only slower is not",
       {{"a"}, {"b"}, {"c"}},
       4,
       {"next 0", "start 0", "answered 0", "next 1", "start 1", "at 1", "ok 1 Unpack", "at 2",
        "second 0", "start 0+", "ok 0+ Unpack", "broke 0 Discard", "next 2", "place 2 0"},
       "UUT",
       false,
       2},
      {"a file whose other place was left since goes back to its own, with retries",
       {{"a"}, {"b"}},
       4,
       {"next 0", "elsewhere 0 yes", "start 0", "next 1", "place 1 1", "start 1", "answered 0",
        "broke 1 ResumeElsewhere", "refused 0 TryElsewhere", "next 1", "place 1 0", "next 0",
        "place 0 0", "elsewhere 0 no", "start 0", "refused 0 Discard"},
       "FT",
       true,
       2},
      {"a second transfer failing after the first goes back to its place, with retries",
       {{"a"}, {"b"}},
       4,
       {"next 0", "start 0", "next 1", "start 1", "at 1", "ok 1 Unpack", "at 2", "second 0",
        "place 0+ 1", "elsewhere 0+ yes", "start 0+", "refused 0 Discard",
        "refused 0+ TryElsewhere", "next 0", "place 0 1", "elsewhere 0 no"},
       "TU",
       false,
       2},
      {"no race while the backlog waits for unpack threads",
       {{"a"}, {"b"}},
       1,
       {"next 0", "start 0", "next 1", "start 1", "at 1", "ok 1 Unpack", "waiting 1", "at 5",
        "second -", "waiting 0", "second 0"},
       "TU",
       false,
       2},
      {"after a cancel nothing goes elsewhere",
       {{"a"}},
       4,
       {"next 0", "start 0", "cancel", "broke 0 KeepPartial"},
       "F",
       true,
       2},
      // Followed while they arrive.
      {"a large .lzma is followed; its arrival is its follower's to install",
       {{"big", "", kBig}},
       4,
       {"next 0", "follow 0 yes", "start 0", "ok 0 Followed", "next -", "installed 0"},
       "I",
       false},
      {"neither a small file nor a delta is followed, nor more files than the followers at once",
       {{"a", "", kBig}, {"b", "", kBig}, {"c", "", kBig}, {"small"}, {"d", "0000000A", kBig}},
       8,
       {"next 0", "follow 0 yes", "next 1", "follow 1 yes", "next 2", "follow 2 no", "next 3",
        "follow 3 no", "next 4", "follow 4 no", "left 0 -", "follow 2 yes"},
       "TTTTT",
       false},
      {"a follower that gives up leaves its file to be unpacked once it arrived",
       {{"big", "", kBig}},
       4,
       {"next 0", "follow 0 yes", "start 0", "left 0 -", "ok 0 Unpack", "installed 0"},
       "I",
       false},
      {"a follower giving up after the arrival hands the file to the unpack threads",
       {{"big", "", kBig}},
       4,
       {"next 0", "follow 0 yes", "start 0", "ok 0 Followed", "left 0 push", "installed 0"},
       "I",
       false},
      {"a follower's verdict on a bad body sends the file to the next place, followed again",
       {{"big", "", kBig}},
       4,
       {"next 0", "follow 0 yes", "start 0", "ok 0 Followed", "bad 0", "next 0", "place 0 1",
        "follow 0 yes"},
       "T",
       false,
       2},
      {"a file sent to the next place is handed out again only once its follower ended",
       {{"big", "", kBig}},
       4,
       {"next 0", "follow 0 yes", "start 0", "broke 0 ResumeElsewhere", "next -", "left 0 -",
        "next 0", "place 0 1"},
       "T",
       false,
       2},
      {"a namesake waits for the follower of the file before it",
       {{"Data\\A.pak", "", kBig}, {"data/a.PAK"}},
       4,
       {"next 0", "follow 0 yes", "start 0", "broke 0 KeepPartial", "next -", "left 0 -", "next 1"},
       "FT",
       true},
      {"a second transfer arriving first is unpacked once the first one's follower ended",
       {{"big", "", kBig}, {"b"}},
       4,
       {"next 0", "follow 0 yes", "start 0", "next 1", "start 1", "at 1", "ok 1 Unpack",
        "installed 1", "at 200", "second 0", "start 0+", "ok 0+ AwaitFollower", "broke 0 Discard",
        "left 0 push", "unpack 0 big.lzma~kestrune.second", "installed 0"},
       "II",
       false,
       2},
      {"after a cancel a followed arrival is not installed",
       {{"big", "", kBig}},
       4,
       {"next 0", "follow 0 yes", "start 0", "cancel", "ok 0 Discard", "left 0 -"},
       "F",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh script, and so a fresh stage, for each case.
    Script script(c);
    for (const std::string& step : c.steps) script.Run(step);
    EXPECT_EQ(script.States(c.files.size()), c.states);
    EXPECT_EQ(script.stage().AnyFailed(), c.anyFailed);
    // For example, "UII" counts 2 ended of 3 files, so AllEnded must be false.
    const std::size_t ended = static_cast<std::size_t>(std::count_if(
        c.states.begin(), c.states.end(), [](char s) { return s == 'I' || s == 'F'; }));
    EXPECT_EQ(script.stage().EndedCount(), ended);
    EXPECT_EQ(script.stage().AllEnded(), ended == c.files.size());
  }
}

TEST(DownloadStage, CountsTheTransfersInFlight) {
  // A case with no steps and no expected states. Only its files, backlog and single place are
  // used.
  Script script({"", {{"a"}, {"b"}}, 4, {}, "", false});
  for (const char* step : {"next 0", "next 1", "start 0", "start 1"}) script.Run(step);
  // Both started transfers are counted. Each ending, successful or not, takes one off.
  EXPECT_EQ(script.stage().InFlight(), 2u);
  script.Run("ok 1 Unpack");
  EXPECT_EQ(script.stage().InFlight(), 1u);
  script.Run("broke 0 KeepPartial");
  EXPECT_EQ(script.stage().InFlight(), 0u);
}

}  // namespace
}  // namespace kestrune

// kestrune-publish upload: the plan of rclone runs, and real uploads with the real rclone to a
// local folder and to a WebDAV server on loopback (nginx), while a launcher-like reader checks
// the served copy throughout.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "NginxServer.h"
#include "PatchEntry.h"
#include "PublishUpload.h"
#include "Publisher.h"
#include "TestSupport.h"
#include "http/HttpClient.h"
#include "sign/ReleaseStamp.h"
#include "xml/XmlDocument.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

// Checks kestrune-publish upload in two layers. The plan tests call PlanUpload, RemotePath,
// FilterPattern and ReadPatchSet on hand-built patch sets and compare the stages, remotes and
// rclone argument lists they yield. The real-upload fixtures publish two releases into OUT_DIR
// with the built tool and upload them with the rclone at kRclone, to a local folder or to WebDAV
// behind nginx. Meanwhile LauncherLikeReader runs on its own thread, re-reading Settings.xml, its
// lists, their signatures and the files they name, and collects every inconsistency it sees. Each
// upload test expects no problem, the upload's steps in order, and a served tree equal to OUT_DIR.
constexpr char kRclone[] = "/usr/bin/rclone";

// ---- The plan ----

PatchSetContents SignedSetWithLauncher() {
  // The set has two lists, each signed, plus the settings, a launcher and its signature. `named`
  // maps a path below files/ to the list naming it. files/gone.lzma is in the folder but no list
  // names it. Two names hold a space and brackets, so escaping is exercised.
  PatchSetContents set;
  set.files = {"pts/Settings.xml",
               "pts/Settings.xml.minisig",
               "criticalpatchlist.xml",
               "criticalpatchlist.xml.minisig",
               "patchlist.xml",
               "patchlist.xml.minisig",
               "KestruneUpdater.exe",
               "KestruneUpdater.exe.minisig",
               "files/a.lzma",
               "files/sub/b [1].lzma",
               "files/sub/b [1].0A0B0C0D.zst",
               "files/gone.lzma"};
  set.lists = {"criticalpatchlist.xml", "patchlist.xml"};
  set.named = {{"a.lzma", "patchlist.xml"},
               {"sub/b [1].lzma", "patchlist.xml"},
               {"sub/b [1].0A0B0C0D.zst", "patchlist.xml"}};
  return set;
}

// Gives each stage a short name, so a whole plan compares as one vector of strings. The trailing
// "?" is returned only for a value that no case matches.
std::string StageName(UploadStage stage) {
  switch (stage) {
    case UploadStage::Keys:
      return "keys";
    case UploadStage::Files:
      return "files";
    case UploadStage::Lists:
      return "lists";
    case UploadStage::Launcher:
      return "launcher";
    case UploadStage::Settings:
      return "settings";
    case UploadStage::Deletions:
      return "deletions";
    case UploadStage::PreloadFiles:
      return "preload-files";
    case UploadStage::PreloadLists:
      return "preload-lists";
    case UploadStage::CurrentSignatures:
      return "current-signatures";
    case UploadStage::PreloadDeletions:
      return "preload-deletions";
  }
  return "?";
}

// Yields one "stage remote" string per step, in plan order, such as "files a:bucket".
std::vector<std::string> StagesAndRemotes(const UploadPlan& plan) {
  std::vector<std::string> seen;
  for (const UploadStep& s : plan.steps) seen.push_back(StageName(s.stage) + " " + s.remote);
  return seen;
}

// Each run of a step as "VERB TARGET": what changes where, in order.
std::vector<std::string> Runs(const UploadStep& step) {
  // rclone's delete takes its target first (delete REMOTE ...). The other verbs take a source and
  // then a target (copyto SRC DST), so the target is argument 1 or 2. For example, {"copyto",
  // "/out/x", "r:x"} gives "copyto r:x".
  std::vector<std::string> runs;
  for (const RcloneRun& r : step.runs) {
    runs.push_back(r.arguments.at(0) + " " + r.arguments.at(r.arguments[0] == "delete" ? 1 : 2));
  }
  return runs;
}

// True when `run` appears inside `arguments` as one contiguous, ordered stretch, so a flag and its
// value are checked together. {"--header", "Overwrite: T"} matches only when the value directly
// follows the flag.
bool Holds(const std::vector<std::string>& arguments, const std::vector<std::string>& run) {
  return std::search(arguments.begin(), arguments.end(), run.begin(), run.end()) != arguments.end();
}

// With two remotes, each stage appears once per remote, in the order the remotes were given, and
// every stage finishes before the next one begins.
TEST(UploadPlanTest, EachStageEndsOnEveryRemoteBeforeTheNextBegins) {
  const UploadPlan plan =
      PlanUpload(SignedSetWithLauncher(), "/out", {"a:bucket", "/srv/b"}, "/t/send", "/t/keep");
  const std::vector<std::string> expected = {
      "files a:bucket",     "files /srv/b",    "lists a:bucket",    "lists /srv/b",
      "launcher a:bucket",  "launcher /srv/b", "settings a:bucket", "settings /srv/b",
      "deletions a:bucket", "deletions /srv/b"};
  EXPECT_EQ(StagesAndRemotes(plan), expected);

  // One remote, no launcher, nothing signed: those stages and signatures are left out.
  PatchSetContents plain = SignedSetWithLauncher();
  for (const char* f :
       {"pts/Settings.xml.minisig", "criticalpatchlist.xml.minisig", "patchlist.xml.minisig",
        "KestruneUpdater.exe", "KestruneUpdater.exe.minisig"}) {
    // The set is unsigned and has no launcher. Its settings step therefore holds only
    // Settings.xml's own staging copy and move.
    plain.files.erase(f);
  }
  const UploadPlan one = PlanUpload(plain, "/out", {"r:"}, "/t/send", "/t/keep");
  EXPECT_EQ(StagesAndRemotes(one),
            (std::vector<std::string>{"files r:", "lists r:", "settings r:", "deletions r:"}));
  // Here step index 2 is the settings, after files and lists. Settings.xml is first copied under a
  // .kestrune-upload name, then moved over the served copy.
  EXPECT_EQ(Runs(one.steps[2]),
            (std::vector<std::string>{"copyto r:pts/Settings.xml.kestrune-upload",
                                      "moveto r:pts/Settings.xml"}));

  // One list alone (a --critical run's folder): the other, which Settings.xml still names, may
  // name files on the remote that this one does not, so nothing is deleted.
  PatchSetContents critical = plain;
  critical.files.erase("patchlist.xml");
  critical.lists = {"criticalpatchlist.xml"};
  EXPECT_EQ(StagesAndRemotes(PlanUpload(critical, "/out", {"r:"}, "/t/send", "/t/keep")),
            (std::vector<std::string>{"files r:", "lists r:", "settings r:"}));
}

TEST(UploadPlanTest, DocumentsAreStagedThenMovedIntoPlaceEachBeforeItsSignature) {
  const UploadPlan plan =
      PlanUpload(SignedSetWithLauncher(), "/out", {"dav:"}, "/t/send", "/t/keep");
  // For one remote the signed set gives five steps: files, lists, launcher, settings and
  // deletions.
  ASSERT_EQ(plan.steps.size(), 5u);
  // In the lists step, every document and signature is staged before any is moved. Each document's
  // move comes before its signature's move.
  EXPECT_EQ(Runs(plan.steps[1]),
            (std::vector<std::string>{
                "copyto dav:criticalpatchlist.xml.kestrune-upload",
                "copyto dav:criticalpatchlist.xml.minisig.kestrune-upload",
                "copyto dav:patchlist.xml.kestrune-upload",
                "copyto dav:patchlist.xml.minisig.kestrune-upload",
                "moveto dav:criticalpatchlist.xml", "moveto dav:criticalpatchlist.xml.minisig",
                "moveto dav:patchlist.xml", "moveto dav:patchlist.xml.minisig"}));
  EXPECT_EQ(Runs(plan.steps[2]),
            (std::vector<std::string>{"copyto dav:KestruneUpdater.exe.kestrune-upload",
                                      "copyto dav:KestruneUpdater.exe.minisig.kestrune-upload",
                                      "moveto dav:KestruneUpdater.exe",
                                      "moveto dav:KestruneUpdater.exe.minisig"}));
  EXPECT_EQ(Runs(plan.steps[3]).back(), "moveto dav:pts/Settings.xml.minisig");
  // The lists step's first run stages criticalpatchlist.xml from OUT_DIR.
  const RcloneRun& stage = plan.steps[1].runs[0];
  EXPECT_TRUE(Holds(stage.arguments, {"copyto", "/out/criticalpatchlist.xml"}));
  // A staged leftover of an earlier run is never taken for the new one.
  EXPECT_TRUE(Holds(stage.arguments, {"--no-check-dest"}));
  // The move replaces in one rename; rclone would delete the target first without this.
  const RcloneRun& move = plan.steps[1].runs[4];
  EXPECT_TRUE(Holds(move.arguments, {"--no-check-dest", "--header", "Overwrite: T"}));
  // Every run of every step must store its object with a Cache-Control: no-cache header, including
  // the copy and delete runs.
  for (const UploadStep& step : plan.steps) {
    for (const RcloneRun& r : step.runs) {
      EXPECT_TRUE(Holds(r.arguments, {"--header-upload", "Cache-Control: no-cache"}))
          << r.arguments[0];
    }
  }
}

TEST(UploadPlanTest, FilesGoUpByTheListsNamesAndOnlyWhatNoListNamesIsDeleted) {
  const UploadPlan plan =
      PlanUpload(SignedSetWithLauncher(), "/out", {"r:x"}, "/t/send", "/t/keep");
  // The send list holds the paths below files/ that some list names, one per line, in byte order.
  // '0' sorts before 'l', so "sub/b [1].0A0B0C0D.zst" comes before "sub/b [1].lzma". The keep list
  // holds the same paths as anchored, escaped rclone filter patterns.
  EXPECT_EQ(plan.sendList, "a.lzma\nsub/b [1].0A0B0C0D.zst\nsub/b [1].lzma\n");
  // files/gone.lzma is in OUT_DIR but no list names it: neither sent nor kept.
  EXPECT_EQ(plan.keepList, "/a.lzma\n/sub/b \\[1\\].0A0B0C0D.zst\n/sub/b \\[1\\].lzma\n");
  // The copy goes from OUT_DIR's files/ to the remote's files/. It is limited to the send list,
  // and --update skips any file that is newer on the remote.
  const RcloneRun& copy = plan.steps.front().runs.at(0);
  EXPECT_TRUE(Holds(copy.arguments, {"copy", "/out/files", "r:x/files", "--files-from-raw",
                                     "/t/send", "--update"}));
  // The deletion removes from the remote's files/ whatever the keep list does not exclude. Of
  // these two runs, only the deletion is flagged missingFolderIsDone.
  const RcloneRun& del = plan.steps.back().runs.at(0);
  EXPECT_TRUE(Holds(del.arguments, {"delete", "r:x/files", "--exclude-from", "/t/keep"}));
  EXPECT_TRUE(del.missingFolderIsDone);
  EXPECT_FALSE(copy.missingFolderIsDone);

  // If a list names a file that OUT_DIR lacks, planning stops with a Failed error naming both the
  // file and the list.
  PatchSetContents broken = SignedSetWithLauncher();
  broken.files.erase("files/sub/b [1].lzma");
  try {
    PlanUpload(broken, "/out", {"r:"}, "/t/send", "/t/keep");
    ADD_FAILURE() << "planned an upload of a list naming a missing file";
  } catch (const PublishError& e) {
    EXPECT_EQ(e.kind(), PublishError::Kind::Failed);
    EXPECT_NE(std::string(e.what()).find("files/sub/b [1].lzma, which patchlist.xml names"),
              std::string::npos)
        << e.what();
  }
}

// SignedSetWithLauncher with the pre-load of the next release beside it: a.txt changed, the
// other files as they are, served from files/.
PatchSetContents SignedSetWithPreload() {
  // Adds the pre-load's lists, their signatures and three files below preload/files/. Only a.lzma
  // and its delta are named, so stale.lzma is neither sent nor kept. `preloaded` is set the way
  // ReadPatchSet sets it when OUT_DIR holds the .kestrune-preloaded mark.
  PatchSetContents set = SignedSetWithLauncher();
  for (const char* f :
       {"preload/criticalpatchlist.xml", "preload/criticalpatchlist.xml.minisig",
        "preload/patchlist.xml", "preload/patchlist.xml.minisig", "preload/files/a.lzma",
        "preload/files/a.0E0E0E0E.zst", "preload/files/stale.lzma"}) {
    set.files.insert(f);
  }
  set.preloadLists = {"preload/criticalpatchlist.xml", "preload/patchlist.xml"};
  set.preloadNamed = {{"a.lzma", "preload/criticalpatchlist.xml"},
                      {"a.0E0E0E0E.zst", "preload/criticalpatchlist.xml"}};
  set.preloaded = true;
  return set;
}

TEST(UploadPlanTest, APreloadGoesUpBesideTheCurrentReleaseWhoseSignaturesAloneChange) {
  // With pre-load lists, the plan has six stages on each of two remotes. It sends only
  // preload/files/, stages the pre-load's lists, and re-sends only the current lists' signatures.
  // It then sends the launcher and settings, and deletes only below preload/files/.
  const UploadPlan plan =
      PlanUpload(SignedSetWithPreload(), "/out", {"a:bucket", "/srv/b"}, "/t/send", "/t/keep");
  EXPECT_EQ(StagesAndRemotes(plan),
            (std::vector<std::string>{
                "preload-files a:bucket", "preload-files /srv/b", "preload-lists a:bucket",
                "preload-lists /srv/b", "current-signatures a:bucket", "current-signatures /srv/b",
                "launcher a:bucket", "launcher /srv/b", "settings a:bucket", "settings /srv/b",
                "preload-deletions a:bucket", "preload-deletions /srv/b"}));
  // The send and keep lists now come from preloadNamed alone, relative to preload/files/.
  EXPECT_EQ(plan.sendList, "a.0E0E0E0E.zst\na.lzma\n");
  EXPECT_EQ(plan.keepList, "/a.0E0E0E0E.zst\n/a.lzma\n");
  EXPECT_TRUE(Holds(plan.steps[0].runs.at(0).arguments,
                    {"copy", "/out/preload/files", "a:bucket/preload/files", "--files-from-raw",
                     "/t/send", "--update"}));
  EXPECT_EQ(Runs(plan.steps[2]),
            (std::vector<std::string>{
                "copyto a:bucket/preload/criticalpatchlist.xml.kestrune-upload",
                "copyto a:bucket/preload/criticalpatchlist.xml.minisig.kestrune-upload",
                "copyto a:bucket/preload/patchlist.xml.kestrune-upload",
                "copyto a:bucket/preload/patchlist.xml.minisig.kestrune-upload",
                "moveto a:bucket/preload/criticalpatchlist.xml",
                "moveto a:bucket/preload/criticalpatchlist.xml.minisig",
                "moveto a:bucket/preload/patchlist.xml",
                "moveto a:bucket/preload/patchlist.xml.minisig"}));
  // The current lists' bytes are served already; their signatures carry the new serial.
  EXPECT_EQ(
      Runs(plan.steps[4]),
      (std::vector<std::string>{"copyto a:bucket/criticalpatchlist.xml.minisig.kestrune-upload",
                                "copyto a:bucket/patchlist.xml.minisig.kestrune-upload",
                                "moveto a:bucket/criticalpatchlist.xml.minisig",
                                "moveto a:bucket/patchlist.xml.minisig"}));
  EXPECT_EQ(Runs(plan.steps[6]).back(), "moveto a:bucket/KestruneUpdater.exe.minisig");
  EXPECT_EQ(Runs(plan.steps[8]).back(), "moveto a:bucket/pts/Settings.xml.minisig");
  // files/ is left as it is: its stale .lzma stays until patch day.
  const RcloneRun& del = plan.steps[10].runs.at(0);
  // There is a single run, so nothing is deleted under files/ and preload/ is not purged.
  EXPECT_EQ(plan.steps[10].runs.size(), 1u);
  EXPECT_TRUE(
      Holds(del.arguments, {"delete", "a:bucket/preload/files", "--exclude-from", "/t/keep"}));
  EXPECT_TRUE(del.missingFolderIsDone);

  // A pre-load list naming a file missing from preload/files/ fails the plan in the same way,
  // naming the pre-load list.
  PatchSetContents broken = SignedSetWithPreload();
  broken.files.erase("preload/files/a.lzma");
  try {
    PlanUpload(broken, "/out", {"r:"}, "/t/send", "/t/keep");
    ADD_FAILURE() << "planned an upload of a pre-load list naming a missing file";
  } catch (const PublishError& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "preload/files/a.lzma, which preload/criticalpatchlist.xml names"),
              std::string::npos)
        << e.what();
  }
}

TEST(UploadPlanTest, KeysDocumentsGoUpBeforeAnythingTheyVouchFor) {
  const std::vector<std::string> keys = {"pts/keys/1.xml", "pts/keys/1.xml.minisig",
                                         "pts/keys/2.xml", "pts/keys/2.xml.minisig",
                                         "pts/keys.xml",   "pts/keys.xml.minisig"};
  // Each set is taken by value, so the insert changes only this loop's copy.
  for (PatchSetContents set : {SignedSetWithLauncher(), SignedSetWithPreload()}) {
    set.files.insert(keys.begin(), keys.end());
    const UploadPlan plan = PlanUpload(set, "/out", {"a:bucket", "/srv/b"}, "/t/send", "/t/keep");
    // Keys documents form their own first stage on every remote, whether or not a pre-load is
    // present.
    ASSERT_GE(plan.steps.size(), 3u);
    EXPECT_EQ(StagesAndRemotes(plan)[0], "keys a:bucket");
    EXPECT_EQ(StagesAndRemotes(plan)[1], "keys /srv/b");
    EXPECT_NE(StagesAndRemotes(plan)[2], "keys a:bucket");
    // Every document a launcher may walk, then the newest, staged and moved as the settings are.
    EXPECT_EQ(Runs(plan.steps[0]),
              (std::vector<std::string>{
                  "copy a:bucket/pts/keys", "copyto a:bucket/pts/keys.xml.kestrune-upload",
                  "copyto a:bucket/pts/keys.xml.minisig.kestrune-upload",
                  "moveto a:bucket/pts/keys.xml", "moveto a:bucket/pts/keys.xml.minisig"}));
    // The pts/keys folder goes up in one copy run, before keys.xml is staged and moved.
    EXPECT_TRUE(Holds(plan.steps[0].runs[0].arguments, {"copy", "/out/pts/keys"}));
  }
  // Without keys documents, no such stage.
  EXPECT_EQ(
      StagesAndRemotes(PlanUpload(SignedSetWithLauncher(), "/out", {"r:"}, "/t/s", "/t/k")).front(),
      "files r:");
}

TEST(UploadPlanTest, AfterAPreloadTheDeletionsTakeTheRemotePreloadToo) {
  struct Case {
    const char* what;
    bool preloaded;
    std::vector<std::string> lists;
    std::vector<std::string> deletions;  // Runs of the last step; empty: no deletion step
  };
  // `purge` is the run that removes the remote's preload/ tree. Runs shows its target, r:x.
  const std::string purge = "delete r:x";
  // Both lists after a pre-load: delete under files/, then purge. One list after a pre-load: purge
  // only, since the other list may name files under files/. Neither case with one list: no
  // deletion step at all.
  const std::vector<Case> cases = {
      {"never a pre-load", false, {"criticalpatchlist.xml", "patchlist.xml"}, {"delete r:x/files"}},
      {"patch day", true, {"criticalpatchlist.xml", "patchlist.xml"}, {"delete r:x/files", purge}},
      {"patch day of one list", true, {"criticalpatchlist.xml"}, {purge}},
      {"one list, never a pre-load", false, {"criticalpatchlist.xml"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PatchSetContents set = SignedSetWithLauncher();
    set.preloaded = c.preloaded;
    set.lists = c.lists;
    const UploadPlan plan = PlanUpload(set, "/out", {"r:x"}, "/t/send", "/t/keep");
    // The launcher set has files, lists, launcher and settings, plus the deletions when any are
    // planned.
    ASSERT_EQ(plan.steps.size(), c.deletions.empty() ? 4u : 5u);
    EXPECT_EQ(StageName(plan.steps[0].stage), "files");
    if (c.deletions.empty()) continue;
    EXPECT_EQ(Runs(plan.steps.back()), c.deletions);
    if (!c.preloaded) continue;
    const RcloneRun& remove = plan.steps.back().runs.back();
    EXPECT_TRUE(Holds(remove.arguments, {"delete", "r:x", "--include", "/preload/**", "--rmdirs"}));
    EXPECT_TRUE(remove.missingFolderIsDone);
    EXPECT_NE(plan.steps.back().what.find("the pre-load, preload/"), std::string::npos);
  }
}

TEST(UploadPlanTest, RemotePathsAndFilterPatterns) {
  // RemotePath adds a '/' only when the remote does not already end in ':' or '/'. This covers
  // named remotes, on-the-fly :webdav remotes and local folders alike.
  const std::vector<std::pair<std::string, std::string>> joins = {
      {"name:", "name:files"},
      {"name:bucket/game", "name:bucket/game/files"},
      {"name:bucket/game/", "name:bucket/game/files"},
      {":webdav,url='http://h/dav':", ":webdav,url='http://h/dav':files"},
      {"/srv/www", "/srv/www/files"},
  };
  for (const auto& [remote, expected] : joins) EXPECT_EQ(RemotePath(remote, "files"), expected);
  // FilterPattern anchors a path at the root with a leading '/'. It backslash-escapes * ? [ ] { }
  // and the backslash itself, and leaves spaces, '#' and ';' as they are.
  const std::vector<std::pair<std::string, std::string>> patterns = {
      {"a.lzma", "/a.lzma"},
      {"d/x y.lzma", "/d/x y.lzma"},
      {"#c;.lzma", "/#c;.lzma"},
      {"a*b?[c]{d,e}\\f.lzma", "/a\\*b\\?\\[c\\]\\{d,e\\}\\\\f.lzma"},
  };
  for (const auto& [path, expected] : patterns) EXPECT_EQ(FilterPattern(path), expected);
}

TEST(UploadPlanTest, ReadingRefusesWhatIsNoPatchSetOrNamesAPathOutsideFiles) {
  test::TempDir tmp;
  const fs::path out = tmp.path() / "out";
  // Returns the error kind ReadPatchSet throws for `out` as it now stands, or nullopt when the
  // folder reads.
  const auto kindOf = [&]() -> std::optional<PublishError::Kind> {
    try {
      ReadPatchSet(out);
    } catch (const PublishError& e) {
      return e.kind();
    }
    return std::nullopt;
  };
  EXPECT_EQ(kindOf(), PublishError::Kind::BadOptions);  // no folder
  fs::create_directories(out / "pts");
  EXPECT_EQ(kindOf(), PublishError::Kind::BadOptions);  // no settings
  WriteFile((out / "pts/Settings.xml").string(), "<settings/>");
  EXPECT_EQ(kindOf(), PublishError::Kind::BadOptions);  // no list
  // A filename that climbs out of files/ through "..\" is refused as Failed, not as BadOptions.
  WriteFile((out / "patchlist.xml").string(),
            "<patchlist><archive filename=\"..\\evil\" original=\"00000000\" size=\"1\"/>"
            "</patchlist>");
  EXPECT_EQ(kindOf(), PublishError::Kind::Failed);
  // A valid entry with one delta and one step. The serial file and a .publishing leftover sit
  // beside the list.
  WriteFile((out / "patchlist.xml").string(),
            "<patchlist><archive filename=\"d\\a.txt\" original=\"00000000\" size=\"1\">"
            "<delta from=\"0A0B0C0D\" sha256=\"" +
                std::string(64, 'a') +
                "\" packed=\"3\"/><step from=\"01020304\" to=\"0A0B0C0D\" sha256=\"" +
                std::string(64, 'b') + "\" packed=\"2\"/></archive></patchlist>");
  WriteFile((out / ".kestrune-serial").string(), "3");
  WriteFile((out / "patchlist.xml.publishing").string(), "");
  const PatchSetContents set = ReadPatchSet(out);
  EXPECT_EQ(set.lists, std::vector<std::string>{"patchlist.xml"});
  // Backslashes become '/'. Each archive names its .lzma, one NAME.FROM.zst per delta and one
  // NAME.FROM.TO.zst per step.
  EXPECT_EQ(set.named, (std::map<std::string, std::string>{
                           {"d/a.txt.lzma", "patchlist.xml"},
                           {"d/a.txt.0A0B0C0D.zst", "patchlist.xml"},
                           {"d/a.txt.01020304.0A0B0C0D.zst", "patchlist.xml"}}));
  // Neither .kestrune-serial nor the .publishing leftover counts among the files.
  EXPECT_EQ(set.files, (std::set<std::string>{"patchlist.xml", "pts/Settings.xml"}));
}

TEST(UploadPlanTest, APreloadsFilesAreWhatItsListsNameButWhatTheCurrentListsServe) {
  test::TempDir tmp;
  const fs::path out = tmp.path() / "out";
  // A pre-load entry is named only when its content differs from the current entry of the same
  // filename. "same" is left out; "sized" keeps its CRC but changes its size; "changed" brings a
  // delta; "new" is new.
  fs::create_directories(out / "pts");
  fs::create_directories(out / "preload");
  WriteFile((out / "pts/Settings.xml").string(), "<settings/>");
  const std::string sha(64, 'a');
  // Builds one archive element with the shared sha256 and the given CRC, size and child elements.
  auto archive = [&](const std::string& name, const std::string& crc, const std::string& size,
                     const std::string& inner) {
    return "<archive filename=\"" + name + "\" original=\"" + crc + "\" size=\"" + size +
           "\" sha256=\"" + sha + "\">" + inner + "</archive>";
  };
  WriteFile((out / "criticalpatchlist.xml").string(),
            "<patchlist>" + archive("same", "00000001", "1", "") +
                archive("sized", "00000002", "2", "") + archive("changed", "00000003", "3", "") +
                "</patchlist>");
  // `sized` has the current CRC-32 and another size: its content is not the current one.
  WriteFile((out / "preload/criticalpatchlist.xml").string(),
            "<patchlist>" + archive("same", "00000001", "1", "") +
                archive("sized", "00000002", "20", "") +
                archive("changed", "00000033", "3",
                        "<delta from=\"00000003\" sha256=\"" + sha + "\" packed=\"1\"/>") +
                archive("new", "00000004", "4", "") + "</patchlist>");
  PatchSetContents set = ReadPatchSet(out);
  EXPECT_EQ(set.preloadLists, std::vector<std::string>{"preload/criticalpatchlist.xml"});
  EXPECT_EQ(set.preloadNamed, (std::map<std::string, std::string>{
                                  {"sized.lzma", "preload/criticalpatchlist.xml"},
                                  {"changed.lzma", "preload/criticalpatchlist.xml"},
                                  {"changed.00000003.zst", "preload/criticalpatchlist.xml"},
                                  {"new.lzma", "preload/criticalpatchlist.xml"}}));
  // `preloaded` follows the .kestrune-preloaded mark alone, and the mark itself is not counted
  // among the files.
  EXPECT_FALSE(set.preloaded);
  WriteFile((out / ".kestrune-preloaded").string(), "");
  EXPECT_TRUE(ReadPatchSet(out).preloaded);
  EXPECT_EQ(ReadPatchSet(out).files.count(".kestrune-preloaded"), 0u);
}

// ---- Real uploads ----

// What a starting launcher would read of a served copy, checked round after round on a
// thread of its own: Settings.xml, each list it names, and each file those name.
class LauncherLikeReader {
 public:
  // `read` gives a served path's bytes, nullopt when it is not there.
  using Read = std::function<std::optional<std::string>(const std::string& path)>;
  // The reader keeps `read`; it shares nothing with the caller beyond what `read` captures.
  explicit LauncherLikeReader(Read read) : read_(std::move(read)) {}

  // What is wrong with the served copy now; empty when a launcher would find it whole: each
  // list the settings name is there, signed with no lower serial than the settings, and names
  // no missing file (a pre-load's list none that its folder lacks, but what it shares with the
  // current lists).
  std::vector<std::string> Check() const {
    // A missing or unparsable Settings.xml ends the check with that single problem, because every
    // later check depends on it.
    const std::optional<std::string> settings = read_("pts/Settings.xml");
    if (!settings) return {"no pts/Settings.xml"};
    XmlDocument doc;
    try {
      doc.Parse(*settings);
    } catch (const std::exception& e) {
      return {"Settings.xml does not read: " + std::string(e.what())};
    }
    std::vector<std::string> problems;
    // The settings' serial is the floor each list's signature must reach. It is 0 when the
    // settings are unsigned, and any list meets that.
    const std::uint64_t serial = Serial("pts/Settings.xml");
    std::map<std::string, std::string> current;  // each file's content
    // Both current lists are read. Every file each entry needs must be under files/, and each
    // entry's content is recorded for comparison with the pre-load.
    for (const char* element : {"criticalPatchlistURL", "patchlistURL"}) {
      for (const PatchEntry& e : ReadList(doc.Root().ChildText(element, ""), serial, problems)) {
        current.emplace(e.filename, Content(e));
        CheckFiles(e, "files/", true, problems);
      }
    }
    const std::string preload = doc.Root().ChildText("preloadPatchlistURL", "");
    if (preload.empty()) return problems;
    // The pre-load folder is derived from its URL the same way the lists are, relative to the
    // served root.
    const std::string folder = Path(doc.Root().ChildText("preloadPatchListFolder", ""));
    for (const PatchEntry& e : ReadList(preload, serial, problems)) {
      const auto shared = current.find(e.filename);
      // A pre-load entry whose content matches the current entry needs no .lzma in the pre-load
      // folder, because files/ serves it. Its deltas are still required there. A new or changed
      // entry needs both.
      CheckFiles(e, folder, shared == current.end() || shared->second != Content(e), problems);
    }
    return problems;
  }

  // Rounds until Stop, at least one however late the thread runs; a reader is started anew for
  // each upload.
  void Start() {
    // State is reset before the thread starts, so one reader can serve several uploads. The
    // do-while makes even a thread that starts only after Stop complete one round.
    stop_ = false;
    problems_.clear();
    rounds_ = 0;
    thread_ = std::thread([this] {
      do {
        std::vector<std::string> problems = Check();
        // mutex_ guards problems_ and rounds_ while the thread runs. stop_ is atomic, so the loop
        // sees the write made by Stop.
        std::lock_guard<std::mutex> lock(mutex_);
        problems_.insert(problems_.end(), problems.begin(), problems.end());
        ++rounds_;
      } while (!stop_);
    });
  }
  // Stops the rounds; returns every problem seen since Start, and how many rounds ran.
  std::pair<std::vector<std::string>, int> Stop() {
    stop_ = true;
    // After the join the thread has stopped writing, so problems_ and rounds_ are read without the
    // lock.
    thread_.join();
    return {problems_, rounds_};
  }
  ~LauncherLikeReader() {
    // A reader still running at destruction, as after a failed ASSERT, is stopped and joined,
    // because destroying a joinable std::thread terminates the program.
    if (thread_.joinable()) Stop();
  }

 private:
  // Where below the served copy `url` points: the tests serve it at the root.
  static std::string Path(const std::string& url) {
    return url.substr(std::min(url.size(), url.find('/', url.find("://") + 3) + 1));
  }

  // Builds a content key from the CRC, the size (0 when absent) and the sha256. Two entries count
  // as the same content only when all three match.
  static std::string Content(const PatchEntry& e) {
    return e.original + " " + std::to_string(e.size.value_or(0)) + " " + e.sha256;
  }

  // The serial of the signature beside `path`; 0 without one.
  std::uint64_t Serial(const std::string& path) const {
    // Takes the text after "\ntrusted comment: " up to the next newline, or to the end when there
    // is none, and parses it as a release stamp. A missing signature, a missing line or an
    // unparsable stamp each give 0.
    const std::optional<std::string> signature = read_(path + ".minisig");
    constexpr std::string_view kTrusted = "\ntrusted comment: ";
    const std::size_t at = signature ? signature->find(kTrusted) : std::string::npos;
    if (at == std::string::npos) return 0;
    const std::size_t start = at + kTrusted.size();
    const auto stamp = minisign::ParseReleaseStamp(
        std::string_view(*signature).substr(start, signature->find('\n', start) - start));
    return stamp ? stamp->serial : 0;
  }

  // The entries of the list at `url`, whose signature must not be below `serial`.
  std::vector<PatchEntry> ReadList(const std::string& url, std::uint64_t serial,
                                   std::vector<std::string>& problems) const {
    // Problems are appended, so one round reports every list at once. A missing or unreadable list
    // yields no entries, so its files go unchecked in that round.
    const std::string list = Path(url);
    const std::optional<std::string> text = read_(list);
    if (!text) {
      problems.push_back("Settings.xml names " + list + ", which is missing");
      return {};
    }
    // The comparison is strictly less-than, so a list signed with the same serial as the settings
    // passes.
    if (Serial(list) < serial) problems.push_back(list + " is signed with a lower serial");
    try {
      return ReadPatchEntries(*text);
    } catch (const std::exception& e) {
      problems.push_back(list + " does not read: " + e.what());
      return {};
    }
  }

  // Whether `folder` holds the files of `e`: its deltas, and its .lzma when `lzma`.
  void CheckFiles(const PatchEntry& e, const std::string& folder, bool lzma,
                  std::vector<std::string>& problems) const {
    std::vector<std::string> names;
    // The .lzma is skipped only for pre-load entries whose content the current lists already
    // serve.
    if (lzma) names.push_back(e.filename + ".lzma");
    for (const PatchDelta& d : e.deltas) names.push_back(DeltaName(e.filename, d.from));
    for (std::string name : names) {
      // Entry filenames may hold backslashes, as d\a.txt does in the reading test, while served
      // paths use '/'.
      std::replace(name.begin(), name.end(), '\\', '/');
      if (!read_(folder + name)) problems.push_back(folder + " lacks " + name);
    }
  }

  // Called from the reader thread and from Check on the test's own thread.
  Read read_;
  std::thread thread_;
  // Written by Stop on the test thread and read by the round loop.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  // Accumulates over all rounds since Start. A problem that persists is recorded once per round
  // that saw it.
  std::vector<std::string> problems_;
  int rounds_ = 0;
};

// When each file below `root` last had its data or its attributes changed.
std::map<std::string, std::int64_t> ChangeTimes(const fs::path& root) {
  // Uses ctime rather than mtime, because ctime moves on any write or attribute change, even a
  // reset modification time. Equal maps therefore mean no file was touched. Entries are keyed by
  // full path, in nanoseconds.
  std::map<std::string, std::int64_t> times;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    // A file whose stat fails is left out of the map.
    if (e.is_regular_file() && ::stat(e.path().c_str(), &st) == 0) {
      times[e.path().string()] = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    }
  }
  return times;
}

std::optional<std::string> ReadFromDisk(const fs::path& root, const std::string& path) {
  // Any filesystem error, a folder or an absent path reads as missing, which is how a launcher
  // would see it.
  std::error_code ec;
  if (!fs::is_regular_file(root / path, ec)) return std::nullopt;
  return ReadFile((root / path).string());
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates the served folder, a key pair, and two release trees. Release 2 is a copy of release
    // 1 without old/, with client.ini and big.pak rewritten at equal size and one new file.
    ASSERT_TRUE(fs::exists(kRclone)) << "scripts/install-deps installs rclone";
    fs::create_directories(served());
    const test::ChildResult keygen =
        Run({KESTRUNE_PUBLISH, "keygen", "--unencrypted", Path("test.pub"), Path("test.key")});
    ASSERT_EQ(keygen.exitCode, 0) << keygen.err;
    // Release 1: many small files (so that the lists are long), one whose name rclone's
    // filters would read as a pattern, a file that goes, and files that change.
    for (int i = 0; i < 40; ++i)
      Put(1, "data/f" + std::to_string(i) + ".bin", "file " + std::to_string(i));
    Put(1, "data/a b [1]{2}.txt", "pattern characters");
    Put(1, "old/removed.txt", "only in release 1");
    Put(1, "system/client.ini", "version=1\r\n");
    Put(1, "data/big.pak", test::Bytes(64 * 1024, 7));
    // Release 2 starts as a full copy, so its unchanged files are byte-identical to release 1's.
    fs::copy(tmp.path() / "release1", tmp.path() / "release2", fs::copy_options::recursive);
    fs::remove_all(tmp.path() / "release2/old");
    // The same size: only a modification time tells rclone it changed.
    Put(2, "system/client.ini", "version=2\r\n");
    std::string big = test::Bytes(64 * 1024, 7);
    // Seven bytes at offset 4096 are replaced by the seven of "patch 2", so the size stays at
    // 65536 and only the content changes.
    big.replace(4096, 7, "patch 2");
    Put(2, "data/big.pak", big);
    Put(2, "data/new.txt", "new in release 2");
    // A shell script passed with --updater as release 2's new launcher.
    WriteFile(Path("launcher2"), "#!/bin/sh\necho launcher 2\n");
  }

  // Paths below the fixture's temp folder. out() is OUT_DIR and served() is the upload target for
  // local-folder uploads.
  std::string Path(const std::string& name) const { return (tmp.path() / name).string(); }
  fs::path out() const { return tmp.path() / "out"; }
  fs::path served() const { return tmp.path() / "served"; }

  // Writes `bytes` at `name` inside the release<N> tree, creating folders on the way.
  void Put(int release, const std::string& name, const std::string& bytes) {
    const fs::path path = tmp.path() / ("release" + std::to_string(release)) / name;
    fs::create_directories(path.parent_path());
    WriteFile(path.string(), bytes);
  }

  test::ChildResult Run(const std::vector<std::string>& argv,
                        std::map<std::string, std::optional<std::string>> env = {}) {
    // No rclone configuration of the machine's user plays a part.
    env.emplace("RCLONE_CONFIG", Path("rclone.conf"));
    return test::RunChild(argv, tmp.path(), env, tmp.path());
  }

  // Release 2 comes with deltas from release 1 and announces a new launcher.
  void Publish(int release, const std::string& baseUrl,
               const std::vector<std::string>& extra = {}) {
    // Publishes release N into OUT_DIR, signed with test.key. `extra`, such as --preload, is
    // appended after the release 2 options.
    std::vector<std::string> argv = {KESTRUNE_PUBLISH, Path("release" + std::to_string(release)),
                                     out().string(),   "--base-url",
                                     baseUrl,          "--sign",
                                     Path("test.key")};
    if (release == 2) {
      argv.insert(argv.end(), {"--delta-from", Path("release1"), "--version", "2", "--updater",
                               Path("launcher2")});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    const test::ChildResult r = Run(argv);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  test::ChildResult Upload(const std::string& remote) {
    return Run({KESTRUNE_PUBLISH, "upload", out().string(), remote});
  }

  // Every file below `root` as if last written `age` ago.
  static void Age(const fs::path& root, std::chrono::hours age) {
    // Backdates modification times only, and only of the regular files below `root`.
    const auto then = fs::file_time_type::clock::now() - age;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) fs::last_write_time(e.path(), then);
    }
  }

  // Release 1, published two hours ago and uploaded an hour ago. A server that keeps no
  // modification times stamps each copy with the moment it arrived, so an upload right after
  // the publish would leave a file changed in the same second unsent.
  void PublishAndUploadReleaseOne(const std::string& remote, const std::string& baseUrl) {
    Publish(1, baseUrl);
    // OUT_DIR is set two hours back, so the copies the upload writes are newer than their sources.
    Age(out(), std::chrono::hours(2));
    const test::ChildResult first = Upload(remote);
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    ExpectServedEqualsOut();
    // The served copy is set one hour back. It stays newer than release 1's OUT_DIR but older than
    // any file release 2's publish rewrites, so --update sends those files.
    Age(served(), std::chrono::hours(1));
  }

  // The served copy holds exactly what OUT_DIR does, but the hidden serial and mark.
  void ExpectServedEqualsOut() {
    // The two marks stay in OUT_DIR only, so they are dropped from the expectation.
    std::map<std::string, std::string> expected = test::Tree(out());
    expected.erase(".kestrune-serial");
    expected.erase(".kestrune-preloaded");
    EXPECT_EQ(test::Tree(served()), expected);
  }

  // Uploads what OUT_DIR holds while `reader` checks the served copy; expects `steps` in order.
  void UploadWhileLaunchersRead(const std::string& remote, LauncherLikeReader& reader,
                                const std::vector<std::string>& steps) {
    reader.Start();
    const test::ChildResult upload = Upload(remote);
    // The reader runs only for the duration of the upload. Its problems and round count come back
    // once the upload has exited.
    const auto [problems, rounds] = reader.Stop();
    ASSERT_EQ(upload.exitCode, 0) << upload.out << upload.err;
    EXPECT_EQ(problems, std::vector<std::string>{});
    EXPECT_GT(rounds, 0);
    // Each step is searched from where the previous one was found, so the steps must appear in
    // stdout in the given order.
    std::size_t at = 0;
    for (const std::string& step : steps) {
      at = upload.out.find(step, at);
      EXPECT_NE(at, std::string::npos) << step << " in " << upload.out;
    }
    ExpectServedEqualsOut();
  }

  // Uploads release 2 over release 1 while `reader` checks the served copy.
  void UploadReleaseTwoWhileLaunchersRead(const std::string& remote, const std::string& baseUrl,
                                          LauncherLikeReader& reader) {
    PublishAndUploadReleaseOne(remote, baseUrl);
    // Release 1 must read whole before release 2 is published, so any later problem comes from the
    // second upload.
    EXPECT_EQ(reader.Check(), std::vector<std::string>{});
    Publish(2, baseUrl);
    reader.Start();
    const test::ChildResult second = Upload(remote);
    const auto [problems, rounds] = reader.Stop();
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_EQ(problems, std::vector<std::string>{});
    EXPECT_GT(rounds, 0);
    for (const char* step : {"step 1/5, files/", "step 2/5, the lists", "step 3/5, the launcher",
                             "step 4/5, the settings", "step 5/5, the deletions"}) {
      EXPECT_NE(second.out.find(step), std::string::npos) << step << " in " << second.out;
    }
    // The file release 2 dropped is deleted, while the file with pattern characters survives the
    // deletion's exclude filter.
    EXPECT_FALSE(fs::exists(served() / "files/old/removed.txt.lzma"));
    EXPECT_TRUE(fs::exists(served() / "files/data/a b [1]{2}.txt.lzma"));
    ExpectServedEqualsOut();
  }

  test::TempDir tmp;
};

TEST_F(UploadTest, ToALocalFolderLaunchersNeverSeeAListNamingAMissingFile) {
  // Reads straight from the served folder. Path strips the base URL's host, so that host is never
  // contacted.
  LauncherLikeReader reader([&](const std::string& p) { return ReadFromDisk(served(), p); });
  UploadReleaseTwoWhileLaunchersRead(served().string(), "http://127.0.0.1:9/", reader);
  // Run again, nothing under files/ is sent again: no file there is written to.
  const std::map<std::string, std::int64_t> before = ChangeTimes(served() / "files");
  const test::ChildResult again = Upload(served().string());
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(ChangeTimes(served() / "files"), before);
  ExpectServedEqualsOut();
}

TEST_F(UploadTest, KeysDocumentsGoUpFirstButNoneBeingWritten) {
  // Two more key pairs. root signs the keys documents, and next is added as a further signing key.
  for (const char* name : {"root", "next"}) {
    const test::ChildResult made =
        Run({KESTRUNE_PUBLISH, "keygen", "--unencrypted", Path(std::string(name) + ".pub"),
             Path(std::string(name) + ".key")});
    ASSERT_EQ(made.exitCode, 0) << made.err;
  }
  const std::string o = out().string();
  // Runs one keys subcommand signed with root.key and asserts that it succeeded.
  const auto keys = [&](std::vector<std::string> args) {
    args.insert(args.begin(), KESTRUNE_PUBLISH);
    args.insert(args.end(), {"--sign-with", Path("root.key")});
    const test::ChildResult r = Run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  };
  keys({"keys", "init", o, "--root", Path("root.pub"), "--threshold", "1", "--signing-key",
        Path("test.pub")});
  keys({"keys", "add", o, "--signing-key", Path("next.pub")});
  Publish(1, "http://127.0.0.1:9/");
  // A keys command still writing its next document.
  WriteFile(o + "/pts/keys/3.xml.publishing", "half");
  const test::ChildResult up = Upload(served().string());
  ASSERT_EQ(up.exitCode, 0) << up.err;
  EXPECT_EQ(up.OutLines().at(0).rfind("step 1/", 0), 0u) << up.out;
  EXPECT_NE(up.OutLines().at(0).find(
                ", the keys documents (pts/keys/, pts/keys.xml, pts/keys.xml.minisig), on "),
            std::string::npos)
      << up.out;
  // The served copy equals OUT_DIR minus the serial and the half-written .publishing document,
  // which the upload does not send.
  std::map<std::string, std::string> expected = test::Tree(out());
  expected.erase(".kestrune-serial");
  expected.erase("pts/keys/3.xml.publishing");
  EXPECT_EQ(test::Tree(served()), expected);
  // Guards against a vacuous comparison: the keys documents exist signed in OUT_DIR, and so they
  // went up.
  EXPECT_EQ(expected.count("pts/keys/1.xml.minisig"), 1u);
}

// nginx takes the WebDAV writes (PUT, MOVE, DELETE) and serves the copy as players fetch it;
// rclone's own server answers the listings (PROPFIND), which nginx's dav module lacks. Writes
// of the documents at the root are refused while the file `refuse` exists.
class WebDavUploadTest : public UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    // rclone serves the served folder read-only on its own free port, answering the PROPFIND
    // listings that nginx proxies.
    const int listPort = test::FreeLoopbackPort();
    lister = std::make_unique<test::Child>(
        std::vector<std::string>{kRclone, "serve", "webdav", served().string(), "--addr",
                                 "127.0.0.1:" + std::to_string(listPort), "--read-only",
                                 "--dir-cache-time", "0s", "--quiet"},
        tmp.path(), std::map<std::string, std::optional<std::string>>{}, tmp.path());
    // Polls up to 500 times at 10 ms, about five seconds, until the lister accepts connections.
    for (int i = 0; i < 500 && !test::AcceptsConnections(listPort); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(test::AcceptsConnections(listPort));
    const std::string lists = "proxy_pass http://127.0.0.1:" + std::to_string(listPort) + ";";
    // Both locations accept these WebDAV writes, and a PUT creates any missing parent folders.
    const std::string dav = "dav_methods PUT DELETE MKCOL COPY MOVE; create_full_put_path on;";
    test::NginxServer::Options options;
    options.root = served();
    // For root-level .xml paths, including their .minisig and .kestrune-upload names, a PUT is
    // answered 403 while `refuse` exists. nginx's if takes one condition, so the two tests are
    // folded into $refused. MOVE and DELETE stay allowed.
    options.serverDirectives =
        "    location / { " + dav + " if ($request_method = PROPFIND) { " + lists + " } }\n" +
        "    location ~ ^/[^/]*\\.xml { " + dav + " set $refused \"\";\n" +
        "      if ($request_method = PUT) { set $refused \"put\"; }\n" + "      if (-f " +
        test::NginxQuote(Path("refuse")) + ") { set $refused \"${refused}+refuse\"; }\n" +
        "      if ($refused = \"put+refuse\") { return 403; }\n" +
        "      if ($request_method = PROPFIND) { " + lists + " } }";
    nginx = std::make_unique<test::NginxServer>(tmp.path() / "nginx", options);
    ASSERT_TRUE(nginx->running());
    // An on-the-fly rclone WebDAV remote pointing at nginx's root, so no rclone configuration file
    // is needed.
    remote = ":webdav,url='" + nginx->Url("/") + "':";
  }

  std::optional<std::string> Fetch(HttpClient& http, const std::string& path) {
    // Any failure counts as missing: a launcher would fail on it alike.
    try {
      return http.GetText(nginx->Url("/" + path));
    } catch (const HttpError&) {
      return std::nullopt;
    }
  }

  // The rclone lister process, kept running for the whole test.
  std::unique_ptr<test::Child> lister;
  std::unique_ptr<test::NginxServer> nginx;
  std::string remote;
};

TEST_F(WebDavUploadTest, LaunchersFetchingThroughoutNeverSeeAListNamingAMissingFile) {
  HttpClient http;
  // The same release 2 check as on a local folder, but read over HTTP through nginx while rclone
  // writes by WebDAV.
  LauncherLikeReader reader([&](const std::string& p) { return Fetch(http, p); });
  UploadReleaseTwoWhileLaunchersRead(remote, nginx->Url("/"), reader);
}

TEST_F(WebDavUploadTest, ARefusedStepStopsTheUploadAndTheSameCommandFinishesIt) {
  HttpClient http;
  // This reader is never started; only Check is called, on the test's thread.
  const LauncherLikeReader reader([&](const std::string& p) { return Fetch(http, p); });
  PublishAndUploadReleaseOne(remote, nginx->Url("/"));
  const std::map<std::string, std::string> releaseOne = test::Tree(served());
  Publish(2, nginx->Url("/"));

  // With `refuse` present, the lists step's first staging PUT fails, after step 1 has already sent
  // the new files.
  WriteFile(Path("refuse"), "");
  const test::ChildResult refused = Upload(remote);
  // A failed step exits with 1, where usage errors exit with 2.
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("step 2/5, the lists (criticalpatchlist.xml"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("on " + remote + ": rclone copyto ended with exit code"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("run the same command again to finish"), std::string::npos);
  EXPECT_EQ(refused.out.find("step 3/5"), std::string::npos) << refused.out;
  // Release 1's documents, and all its files: the new ones came, nothing went.
  EXPECT_EQ(reader.Check(), std::vector<std::string>{});
  for (const char* kept : {"pts/Settings.xml", "patchlist.xml", "criticalpatchlist.xml.minisig",
                           "files/old/removed.txt.lzma"}) {
    EXPECT_EQ(ReadFile((served() / kept).string()), releaseOne.at(kept)) << kept;
  }
  EXPECT_TRUE(fs::exists(served() / "files/data/new.txt.lzma"));

  // Running the same command again with the refusal lifted completes the remaining steps.
  fs::remove(Path("refuse"));
  const test::ChildResult finished = Upload(remote);
  EXPECT_EQ(finished.exitCode, 0) << finished.err;
  EXPECT_EQ(reader.Check(), std::vector<std::string>{});
  ExpectServedEqualsOut();
}

// Release 2 announced as the pre-load of release 1 with a new launcher, then made current.
TEST_F(UploadTest, APreloadAndItsPatchDayNeverShowLaunchersAMissingFileOrALowerSerial) {
  // Reads from the served folder, through the whole pre-load upload and then through its patch
  // day.
  LauncherLikeReader reader([&](const std::string& p) { return ReadFromDisk(served(), p); });
  const std::string url = "http://127.0.0.1:9/";
  PublishAndUploadReleaseOne(served().string(), url);
  // files/ as release 1 left it; the pre-load upload must leave it unchanged.
  const std::map<std::string, std::string> releaseOne = test::Tree(served() / "files");
  Publish(2, url, {"--preload"});
  UploadWhileLaunchersRead(
      served().string(), reader,
      {"step 1/6, preload/files/ (the new and changed of ",
       "step 2/6, the pre-load's lists (preload/criticalpatchlist.xml, ",
       "step 3/6, the current lists' signatures (criticalpatchlist.xml.minisig, "
       "patchlist.xml.minisig)",
       "step 4/6, the launcher", "step 5/6, the settings",
       "step 6/6, the deletions (preload/files/ that no pre-load list names)"});
  EXPECT_EQ(test::Tree(served() / "files"), releaseOne);

  // Publishing release 2 again without --preload makes it current. The deletions then also purge
  // the remote's preload/.
  Publish(2, url);
  // The expected lines skip step 3/5. Only the order of the listed steps is checked.
  UploadWhileLaunchersRead(served().string(), reader,
                           {"step 1/5, files/", "step 2/5, the lists", "step 4/5, the settings",
                            "step 5/5, the deletions (files/ that no list names, the pre-load, "
                            "preload/)"});
  EXPECT_FALSE(fs::exists(served() / "preload"));
  EXPECT_FALSE(fs::exists(served() / "files/old/removed.txt.lzma"));
}

TEST_F(UploadTest, UsageErrorsAndAMissingRclone) {
  const test::ChildResult help = Run({KESTRUNE_PUBLISH, "upload", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("kestrune-publish upload OUT_DIR REMOTE..."), std::string::npos);

  fs::create_directories(tmp.path() / "empty");
  fs::create_directories(tmp.path() / "settingsOnly/pts");
  WriteFile(Path("settingsOnly/pts/Settings.xml"), "<settings/>");
  const std::string dest = served().string();
  struct Case {
    std::vector<std::string> args;
    std::string expect;  // in stderr
  };
  // Every case is a usage error: exit code 2, the expected message, a pointer to --help, and
  // nothing written to the served folder.
  const std::vector<Case> cases = {
      {{}, "upload needs OUT_DIR and at least one REMOTE"},
      {{Path("empty")}, "upload needs OUT_DIR and at least one REMOTE"},
      {{"-x", Path("empty"), dest}, "unknown option -x"},
      {{Path("none"), dest}, "is no folder"},
      {{Path("empty"), dest},
       "is no patch set (publish into it first): it holds no pts/Settings.xml"},
      {{Path("settingsOnly"), dest}, "it holds neither patchlist.xml nor criticalpatchlist.xml"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {KESTRUNE_PUBLISH, "upload"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const test::ChildResult r = Run(argv);
    EXPECT_EQ(r.exitCode, 2) << c.expect;
    EXPECT_NE(r.err.find(c.expect), std::string::npos) << c.expect << ": " << r.err;
    EXPECT_NE(r.err.find("--help explains"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(fs::is_empty(served()));

  Publish(1, "http://127.0.0.1:9/");
  fs::create_directories(tmp.path() / "bin");
  // With a real patch set but PATH reduced to an empty folder, rclone is not found. The upload
  // exits with 1 and still writes nothing.
  const test::ChildResult noRclone =
      Run({KESTRUNE_PUBLISH, "upload", out().string(), dest}, {{"PATH", Path("bin")}});
  EXPECT_EQ(noRclone.exitCode, 1);
  EXPECT_NE(noRclone.err.find("rclone is not installed"), std::string::npos) << noRclone.err;
  EXPECT_TRUE(fs::is_empty(served()));
}

}  // namespace
}  // namespace kestrune

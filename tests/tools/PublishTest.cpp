// kestrune-publish end to end: the real executable publishes a release folder, a real nginx
// serves the result and the real launcher (headless) brings a game folder into line from it.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "NginxServer.h"
#include "PublishFixture.h"
#include "TestSupport.h"
#include "delta/ZstdDelta.h"
#include "sign/Minisign.h"
#include "sign/ReleaseStamp.h"
#include "xml/XmlDocument.h"

namespace kestrune {
namespace {

using test::Bytes;

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

// The names the .lzma files under `files` stand for, as a list writes them.
std::set<std::string> PackedNames(const fs::path& files) {
  // Builds the set that list entries use: each regular file's path relative to `files`, with '/'
  // turned into '\' and the 5-character ".lzma" suffix cut off. For example, files/sub/b.bin.lzma
  // gives "sub\b.bin", and a set ignores duplicates.
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(files)) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().lexically_relative(files).generic_string();
    // List names separate folders with backslashes, while generic_string() always gives '/', so
    // the names are rewritten here to compare equal with ListNames.
    std::replace(name.begin(), name.end(), '/', '\\');
    names.insert(name.substr(0, name.size() - std::string(".lzma").size()));
  }
  return names;
}

// The names cover an empty file, a nested folder, blanks, XML markup characters, Cyrillic text and
// a 2 MiB file, so both quoting and packing are exercised on the way to the launcher.
TEST_F(PublishTest, ReleaseArrivesByteIdenticalInAnEmptyGameFolder) {
  Put("readme.txt", "hello\n");
  Put("empty.dat", "");
  Put("system/data/deep.bin", Bytes(70000, 1));
  Put("with blanks/a b.txt", "blanks");
  Put("x & y's \"quoted\".cfg", "markup");
  Put("Данные/файл.txt", "кириллица");
  // 2 << 20 is 2097152 bytes, a file large enough to be split across more than one buffer on its
  // way through the packer and the download.
  Put("big.bin", Bytes(2 << 20, 2));

  // ASSERT stops the test here, because a launch against an unpublished or half-published folder
  // would only add confusing failures.
  const test::ChildResult published = Publish();
  ASSERT_EQ(published.exitCode, 0) << published.err;
  const test::ChildResult launched = Launch();
  EXPECT_EQ(launched.exitCode, 0) << launched.out << launched.err;
  auto expected = test::Tree(release());
  expected["kestrune.lock"] = "";  // the patch run's lock file stays, empty
  // Tree maps each relative path to its content, so this one comparison catches a missing file, a
  // stray extra file and any byte that differs.
  EXPECT_EQ(test::Tree(game()), expected);
}

TEST_F(PublishTest, RepublishingRewritesOnlyWhatChanged) {
  Put("keep.txt", "kept");
  Put("sub/change.bin", Bytes(5000, 3));
  Put("sub/gone.txt", "gone soon");
  // The game folder is first brought to this release, so that the later launch has only the
  // changes to fetch.
  ASSERT_EQ(Publish().exitCode, 0);
  ASSERT_EQ(Launch().exitCode, 0);
  const auto first = Stamps(out());

  // A second run over an unchanged release must rewrite nothing: every stamp in out() has to match
  // the map taken after the first run.
  const test::ChildResult again = Publish();
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(Stamps(out()), first);

  // Same size, other bytes: only the CRC tells.
  Put("sub/change.bin", Bytes(5000, 4));
  // With its release file gone, sub/gone.txt must disappear from both the server folder and the
  // list.
  fs::remove(release() / "sub/gone.txt");
  ASSERT_EQ(Publish().exitCode, 0);
  auto now = Stamps(out());
  // Stamps is keyed by path relative to out(), so a zero count shows that the dropped file's .lzma
  // was deleted from the server.
  EXPECT_EQ(now.count("files/sub/gone.txt.lzma"), 0u);
  EXPECT_NE(now.at("files/sub/change.bin.lzma"), first.at("files/sub/change.bin.lzma"));
  EXPECT_EQ(now.at("files/keep.txt.lzma"), first.at("files/keep.txt.lzma"));
  // The critical list is rewritten, because its entries for change.bin and gone.txt changed.
  EXPECT_NE(now.at("criticalpatchlist.xml"), first.at("criticalpatchlist.xml"));
  // It names the lists' digests, which changed with them.
  EXPECT_NE(now.at("pts/Settings.xml"), first.at("pts/Settings.xml"));
  // A search for "gone" over the whole list text also catches any leftover reference outside an
  // archive element.
  EXPECT_EQ(ReadFile((out() / "criticalpatchlist.xml").string()).find("gone"), std::string::npos);

  const test::ChildResult launched = Launch();
  EXPECT_EQ(launched.exitCode, 0) << launched.out;
  std::vector<std::string> downloads;
  // rfind(prefix, 0) == 0 is the prefix test: it can match only at position 0.
  for (const auto& line : launched.OutLines()) {
    if (line.rfind("Download ", 0) == 0) downloads.push_back(line);
  }
  // keep.txt already matches the list in the game folder, so only change.bin is downloaded, and
  // the line names it by its base name.
  EXPECT_EQ(downloads, std::vector<std::string>{"Download change.bin"});
  EXPECT_EQ(ReadFile((game() / "sub/change.bin").string()), Bytes(5000, 4));
}

// Decoded by xz, not by the launcher's own decoder; the header must carry the size.
TEST_F(PublishTest, LzmaFilesDecodeWithXzAndCarryTheirSize) {
  // The cases are an empty input, one byte, a long run that packs well and 300000 bytes of seeded
  // content, so the header's size field is checked from 0 upwards.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty", ""},
      {"one", "x"},
      {"text", std::string(200000, 'a') + "tail"},
      {"random", Bytes(300000, 5)}};
  for (const auto& [name, bytes] : files) Put(name, bytes);
  // Each preset is tried in turn, and every .lzma must decode the same way at both.
  for (const char* preset : {"-0", "-9"}) {
    // Output from the previous preset is cleared first. Unchanged files are otherwise kept without
    // repacking (the republishing test shows this), so -9 would never be exercised.
    fs::remove_all(out() / "files");
    fs::remove(out() / "criticalpatchlist.xml");
    ASSERT_EQ(Publish({preset}).exitCode, 0) << preset;
    for (const auto& [name, bytes] : files) {
      const std::string lzma = (out() / "files" / (name + ".lzma")).string();
      // xz with --format=lzma reads the legacy .lzma container, which is independent of the
      // launcher's decoder.
      EXPECT_EQ(test::CommandOutput("xz --format=lzma -dc '" + lzma + "'"), bytes)
          << name << " " << preset;
      // The legacy .lzma header is 13 bytes: one properties byte, four bytes of dictionary size,
      // and then eight bytes of uncompressed size.
      const std::string header = ReadFile(lzma).substr(0, 13);
      std::uint64_t size = 0;
      // The size bytes start at header[5] and are little-endian, so the loop walks from the
      // highest byte down and shifts each one in. For "one", header[5] is 1 and the other seven
      // are 0, which gives size 1.
      for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(header[5 + i]);
      EXPECT_EQ(size, bytes.size()) << name;
    }
  }
}

// Each entry vouches for its file: size, packed size and SHA-256, checked here with tools
// independent of the publisher.
TEST_F(PublishTest, ListGivesSizePackedAndSha256OfEveryFile) {
  // An empty file, a top-level file and a file two folders deep give the three archive entries
  // that check() expects.
  Put("empty.dat", "");
  Put("top.txt", "top\n");
  Put("sub/deep/r.bin", Bytes(300000, 6));
  ASSERT_EQ(Publish().exitCode, 0);

  // SCOPED_TRACE tags every failure inside with the stage passed in, because the same check runs
  // three times.
  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    XmlDocument doc;
    doc.Parse(ReadFile((out() / "criticalpatchlist.xml").string()));
    std::vector<XmlElement> archives;
    doc.Root().FindElements("archive", archives);
    ASSERT_EQ(archives.size(), 3u);
    for (const XmlElement& a : archives) {
      std::string name = a.Attribute("filename");
      SCOPED_TRACE(name);
      // The list writes '\' between folders, so the name is turned back into a POSIX path to find
      // both the source file and its .lzma.
      std::replace(name.begin(), name.end(), '\\', '/');
      const fs::path source = release() / name;
      const fs::path lzma = out() / "files" / (name + ".lzma");
      EXPECT_EQ(a.Attribute("size"), std::to_string(fs::file_size(source)));
      EXPECT_EQ(a.Attribute("packed"), std::to_string(fs::file_size(lzma)));
      // cut keeps the 64 hex digits of sha256sum's output and tr drops the newline, so the text
      // compares directly with the attribute.
      EXPECT_EQ(a.Attribute("sha256"), test::CommandOutput("sha256sum '" + source.string() +
                                                           "' | cut -c1-64 | tr -d '\\n'"));
    }
  };
  check("first run");

  // A .lzma replaced on the server since (a stale upload) is packed again.
  WriteFile((out() / "files/top.txt.lzma").string(),
            test::CommandOutput("printf 'other\\n' | xz --format=lzma -c"));
  // The .lzma of top.txt now packs other content than the release file, while its list entry is
  // unchanged.
  auto before = Stamps(out());
  ASSERT_EQ(Publish().exitCode, 0);
  auto after = Stamps(out());
  // The run packs top.txt again even though its release file did not change, and leaves r.bin's
  // .lzma alone.
  EXPECT_NE(after.at("files/top.txt.lzma"), before.at("files/top.txt.lzma"));
  EXPECT_EQ(after.at("files/sub/deep/r.bin.lzma"), before.at("files/sub/deep/r.bin.lzma"));
  check("after a stale upload");

  // Lists of an older publisher, without the new attributes, gain them without a repack.
  for (const char* list : {"patchlist.xml", "criticalpatchlist.xml"}) {
    // Both lists are edited, so the run cannot take the attributes from the list it left alone.
    std::string xml = ReadFile((out() / list).string());
    // Each pass erases from " packed=" up to, but not including, the element's "/>", which removes
    // packed and every attribute after it. The loop stops when no " packed=" is left.
    for (std::size_t at; (at = xml.find(" packed=")) != std::string::npos;) {
      xml.erase(at, xml.find("/>", at) - at);
    }
    WriteFile((out() / list).string(), xml);
  }
  before = Stamps(out());
  ASSERT_EQ(Publish().exitCode, 0);
  after = Stamps(out());
  // The stripped attributes come back while these .lzma files keep their stamps, so they were not
  // packed again.
  for (const char* lzma : {"files/top.txt.lzma", "files/empty.dat.lzma"}) {
    EXPECT_EQ(after.at(lzma), before.at(lzma)) << lzma;
  }
  check("from an older list");
  // After three runs with outside edits in between, the launcher must still bring the game folder
  // exactly to the release.
  const test::ChildResult launched = Launch();
  EXPECT_EQ(launched.exitCode, 0) << launched.out << launched.err;
  auto expected = test::Tree(release());
  expected["kestrune.lock"] = "";  // the patch run's lock file stays, empty
  EXPECT_TRUE(test::Tree(game()) == expected) << "the game folder is the release";
}

TEST_F(PublishTest, SettingsDocumentCarriesTheOptions) {
  Put("a.txt", "a");
  XmlDocument doc;
  // With no extra options, the optional elements below must be left out entirely rather than
  // written with default values.
  ASSERT_EQ(Publish({}).exitCode, 0);
  doc.Parse(ReadFile((out() / "pts/Settings.xml").string()));
  // An absent element converts to false, which is how each absence is tested.
  EXPECT_FALSE(doc.Root().FindElement("parallelDownloads")) << "the launcher's default stays";
  EXPECT_FALSE(doc.Root().FindElement("mirrors")) << "no mirrors: no element";
  for (const char* absent :
       {"fileByFileWhenShort", "preloadPatchlistURL", "preloadPatchListFolder"}) {
    EXPECT_FALSE(doc.Root().FindElement(absent)) << absent << ": the launcher's default stays";
  }
  // The options cover a URL with a query and an ampersand, a mirror with a doubled trailing slash,
  // and a mirror with a port, so escaping and normalising can be checked.
  ASSERT_EQ(Publish({"--version", "3", "--critical-version", "7", "--auto-start-client", "yes",
                     "--close-after-start", "true", "--updater-url", "http://u/x?a=1&b=2",
                     "--parallel-downloads", "16", "--allow-no-updater", "--mirror",
                     "https://cdn2.example.net/game&x//", "--mirror", "http://10.0.0.7:8080",
                     "--file-by-file-when-short"})
                .exitCode,
            0);
  doc.Parse(ReadFile((out() / "pts/Settings.xml").string()));
  const XmlElement root = doc.Root();
  EXPECT_EQ(root.FindElement("version").ValueInteger(), 3);
  EXPECT_EQ(root.FindElement("criticalVersion").ValueInteger(), 7);
  EXPECT_TRUE(root.FindElement("autoStartClient").ValueBool());
  // doubleRunCheck was not passed on the command line, and is expected to read false.
  EXPECT_FALSE(root.FindElement("doubleRunCheck").ValueBool());
  EXPECT_TRUE(root.FindElement("closeUpdaterAfterStartinGame").ValueBool());
  EXPECT_EQ(root.FindElement("updaterURL").ValueText(), "http://u/x?a=1&b=2");
  EXPECT_EQ(root.FindElement("parallelDownloads").ValueInteger(), 16);
  // ChildText returns its second argument when the element is missing, so "" here would also show
  // an absent element.
  EXPECT_EQ(root.ChildText("fileByFileWhenShort", ""), "true");
  // The list folder and both list URLs are derived from the --base-url that the fixture passes,
  // and end in "/files/" and the list names.
  EXPECT_EQ(root.ChildText("patchListFolder", ""), nginx->Url("/files/"));
  EXPECT_EQ(root.FindElement("patchlistURL").ValueText(), nginx->Url("/patchlist.xml"));
  EXPECT_EQ(root.FindElement("criticalPatchlistURL").ValueText(),
            nginx->Url("/criticalpatchlist.xml"));
  std::vector<XmlElement> mirrors;
  root.FindElement("mirrors").Children("mirror", mirrors);
  ASSERT_EQ(mirrors.size(), 2u);
  // The mirror given with two trailing slashes comes out with a single slash before "files/", and
  // the '&' is kept as written.
  EXPECT_EQ(mirrors[0].Attribute("folder"), "https://cdn2.example.net/game&x/files/");
  EXPECT_EQ(mirrors[0].Attribute("lists"), "https://cdn2.example.net/game&x/");
  EXPECT_EQ(mirrors[1].Attribute("folder"), "http://10.0.0.7:8080/files/");
  EXPECT_EQ(mirrors[1].Attribute("lists"), "http://10.0.0.7:8080/");
}

// Each list's URL carries what sha256sum and the file's size say of the list as written; a run
// that writes one list names the other as it lies in OUT_DIR. --max-rate suggests a cap.
TEST_F(PublishTest, SettingsNameEachListsDigestAndTheSuggestedCap) {
  Put("a.txt", "a");
  // Gives "DIGEST SIZE" as Settings.xml records it on the named URL element, in the same shape as
  // independent() below.
  auto stamp = [&](const char* element) {
    XmlDocument doc;
    doc.Parse(ReadFile((out() / "pts/Settings.xml").string()));
    const XmlElement url = doc.Root().FindElement(element);
    return url.Attribute("sha256") + " " + url.Attribute("size");
  };
  // Gives sha256sum's 64 hex digits and the list's byte count, worked out outside the publisher.
  auto independent = [&](const char* list) {
    const std::string path = (out() / list).string();
    return test::CommandOutput("sha256sum '" + path + "'").substr(0, 64) + " " +
           std::to_string(ReadFile(path).size());
  };
  ASSERT_EQ(Publish({}).exitCode, 0);
  EXPECT_EQ(stamp("patchlistURL"), independent("patchlist.xml"));
  EXPECT_EQ(stamp("criticalPatchlistURL"), independent("criticalpatchlist.xml"));
  XmlDocument doc;
  doc.Parse(ReadFile((out() / "pts/Settings.xml").string()));
  // An absent element is what the launcher treats as no suggested cap.
  EXPECT_FALSE(doc.Root().FindElement("maxRate")) << "no cap suggested: no element";

  // b.txt changes only what the normal list would hold, and --normal writes only patchlist.xml.
  // Both stamps must still match the files as they lie in OUT_DIR.
  Put("b.txt", "b");
  ASSERT_EQ(Publish({"--normal", "--max-rate", "2.5M"}).exitCode, 0);
  EXPECT_EQ(stamp("patchlistURL"), independent("patchlist.xml"));
  EXPECT_EQ(stamp("criticalPatchlistURL"), independent("criticalpatchlist.xml"));
  // The two lists named the same files before this run; now only patchlist.xml names b.txt, so
  // their digests differ.
  EXPECT_NE(stamp("patchlistURL"), stamp("criticalPatchlistURL")) << "only one list changed";
  doc.Parse(ReadFile((out() / "pts/Settings.xml").string()));
  // 2.5M is written as 2500k, that is 2.5 × 1000 = 2500, so M counts thousands of k here.
  EXPECT_EQ(doc.Root().FindElement("maxRate").ValueText(), "2500k");

  // A value that is not a rate is a usage error, exit code 2, and the message names the option.
  const test::ChildResult refused = Publish({"--max-rate", "fast"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("--max-rate"), std::string::npos) << refused.err;
}

// --updater vouches for the new launcher in Settings.xml (what sha256sum says of the file),
// and puts it where the default updater URL points; pointed elsewhere, it only hashes it.
TEST_F(PublishTest, UpdaterFileIsHashedIntoTheSettingsAndServedAtTheDefaultUrl) {
  Put("a.txt", "a");
  const std::string first = tmp.file("launcher-2"), second = tmp.file("launcher-3");
  // The literal is split after "\x7f" because a hex escape would otherwise also take the 'E' and
  // 'F' that follow. The bytes start with the ELF magic.
  WriteFile(first,
            "\x7f"
            "ELF" +
                Bytes(300000, 1));
  // The second launcher is a short shell script, so a launcher file does not need to be an ELF
  // binary to be accepted.
  WriteFile(second, "#!/bin/sh\necho 3\n");
  // Returns the text of updaterSHA256, or nullopt when Settings.xml has no such element.
  auto announced = [&] {
    XmlDocument doc;
    doc.Parse(ReadFile((out() / "pts/Settings.xml").string()));
    const XmlElement digest = doc.Root().FindElement("updaterSHA256");
    return digest ? std::optional<std::string>(digest.ValueText()) : std::nullopt;
  };
  auto sha256sum = [](const std::string& path) {
    return test::CommandOutput("sha256sum '" + path + "'").substr(0, 64);
  };

  // With no --updater-url, the launcher is copied to the default place, KestruneUpdater.exe in
  // OUT_DIR.
  const test::ChildResult served = Publish({"--version", "2", "--updater", first});
  ASSERT_EQ(served.exitCode, 0) << served.err;
  EXPECT_EQ(announced(), sha256sum(first));
  EXPECT_EQ(ReadFile((out() / "KestruneUpdater.exe").string()), ReadFile(first));
  EXPECT_NE(served.out.find("KestruneUpdater.exe written"), std::string::npos) << served.out;

  const test::ChildResult elsewhere =
      Publish({"--version", "3", "--updater", second, "--updater-url", "http://cdn/u.exe"});
  ASSERT_EQ(elsewhere.exitCode, 0) << elsewhere.err;
  EXPECT_EQ(announced(), sha256sum(second));
  // Pointed elsewhere, the run announces the second launcher's digest, but the copy in OUT_DIR is
  // still the first launcher, neither replaced nor removed.
  EXPECT_EQ(ReadFile((out() / "KestruneUpdater.exe").string()), ReadFile(first));

  // Without --updater, the run drops the digest element instead of carrying over the one from the
  // previous run.
  ASSERT_EQ(Publish({"--version", "3"}).exitCode, 0);
  EXPECT_EQ(announced(), std::nullopt);
}

// A launcher no launcher would take is refused before anything is written.
TEST_F(PublishTest, AnUpdaterThatCannotBeALauncherIsRefused) {
  Put("a.txt", "a");
  const std::string empty = tmp.file("empty.exe");
  WriteFile(empty, "");
  // The three paths are an empty file, a path that does not exist, and a folder (tmp.path()
  // itself).
  for (const std::string& path : {empty, tmp.file("missing.exe"), tmp.path().string()}) {
    SCOPED_TRACE(path);
    const test::ChildResult r = Publish({"--updater", path});
    // Exit code 1 marks a run that failed on its input, unlike the usage errors below, which exit
    // with 2.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    // Not even folders are created in out() before the refusal.
    EXPECT_TRUE(fs::is_empty(out()));
  }
}

// A failed run leaves what an earlier run wrote as it was, and no partial file.
TEST_F(PublishTest, FailuresNameThePathAndLeaveEarlierOutputIntact) {
  Put("a.txt", "a");
  ASSERT_EQ(Publish().exitCode, 0);
  // The list from the successful run is kept, so each failing case can be compared against it byte
  // for byte.
  const std::string list = ReadFile((out() / "criticalpatchlist.xml").string());

  // Each case breaks the release folder in one way and lists the texts that stderr must contain.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    std::vector<std::string> expect;  // each in stderr
  };
  const std::vector<Case> cases = {
      {"unreadable file",
       [](const fs::path& r) { fs::create_symlink(r / "nowhere", r / "dangling.txt"); },
       {"dangling.txt"}},
      {"backslash in a name",
       [](const fs::path& r) { WriteFile((r / "a\\b").string(), "x"); },
       {"a\\b"}},
      {"name the launcher cannot fetch",
       [](const fs::path& r) { WriteFile((r / "50%.txt").string(), "x"); },
       {"50%.txt\": the launcher cannot fetch a name with the character '%'"}},
      // A refused folder is named once, with the rule that refuses it, not with its files.
      {"refused folders",
       [](const fs::path& r) {
         // The folder's own name, CON, is the refusal, so the error names sub/CON and not
         // inside.txt below it.
         fs::create_directories(r / "sub/CON");
         WriteFile((r / "sub/CON/inside.txt").string(), "x");
         fs::create_directories(r / "trail.");
         WriteFile((r / "trail./inside.txt").string(), "x");
       },
       {"2 release paths refused", "sub/CON\": the launcher refuses this name: the device name CON",
        "trail.\": the launcher refuses this name: a component ending in a dot"}},
      // Every refusal is named, an unreadable folder by its own path.
      {"several at once",
       [](const fs::path& r) {
         // This case has four refusals: a name with '%', a dangling link, a folder with no
         // permissions and a file with no permissions.
         WriteFile((r / "50%.txt").string(), "x");
         fs::create_symlink(r / "nowhere", r / "dangling.txt");
         fs::create_directories(r / "sub/locked");
         WriteFile((r / "sub/locked/inside.txt").string(), "x");
         // With no permissions, the folder cannot be listed, so it is reported by its own path.
         // The inside.txt within it is never seen and is not counted.
         fs::permissions(r / "sub/locked", fs::perms::none);
         WriteFile((r / "sub/secret.txt").string(), "x");
         fs::permissions(r / "sub/secret.txt", fs::perms::none);
       },
       {"4 release paths refused", "50%.txt\"", "dangling.txt\"",
        "sub/locked\": cannot read the folder", "sub/secret.txt\": cannot read it"}},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh release, so a spoil from an earlier case cannot add to the
    // errors expected here.
    fs::remove_all(release());
    // a.txt is changed, so a run that went ahead would repack a.txt.lzma. The check below proves
    // the old "a" is still served.
    Put("a.txt", "changed");
    c.spoil(release());
    const test::ChildResult r = Publish({}, true);
    EXPECT_EQ(r.exitCode, 1) << c.what;
    for (const std::string& expect : c.expect) {
      EXPECT_NE(r.err.find(expect), std::string::npos) << c.what << ": " << expect << "\n" << r.err;
    }
    // The critical list must be exactly what the earlier successful run wrote.
    EXPECT_EQ(ReadFile((out() / "criticalpatchlist.xml").string()), list) << c.what;
    EXPECT_EQ(
        test::CommandOutput("xz --format=lzma -dc '" + (out() / "files/a.txt.lzma").string() + "'"),
        "a")
        << c.what;
    // No temporary ".publishing" file may be left anywhere under out().
    for (const auto& e : fs::recursive_directory_iterator(out())) {
      EXPECT_EQ(e.path().string().find(".publishing"), std::string::npos) << e.path();
    }
  }
  // The last case leaves sub/locked without permissions. Giving the owner access back lets the
  // fixture remove the tree afterwards.
  fs::permissions(release() / "sub/locked", fs::perms::owner_all);  // for the clean-up
}

TEST_F(PublishTest, UsageErrorsAndHelp) {
  const test::ChildResult help =
      test::RunChild({KESTRUNE_PUBLISH, "--help"}, tmp.path(), {}, tmp.path());
  EXPECT_EQ(help.exitCode, 0);
  // The help must mention the positional arguments, the main options, Settings.xml and the naming
  // pattern of delta files.
  for (const char* word : {"RELEASE_DIR", "--base-url", "--critical", "--normal", "--dry-run", "-9",
                           "Settings.xml", "--updater FILE", "updaterSHA256",
                           "--parallel-downloads N", "--delta-releases N", "NAME.FROM.TO.zst"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  // The output folder reached through a link into the release folder.
  fs::create_directory_symlink(release(), tmp.path() / "alias");
  // staging lies inside out(), and is used as a release folder to trigger the "inside the output
  // folder" refusal.
  fs::create_directories(out() / "staging");
  const std::string r = release().string(), o = out().string(), url = "http://h/";
  struct Case {
    std::vector<std::string> args;
    std::string expect;  // in stderr
  };
  // Every case is a usage error: each must exit with code 2 and have its expected text in stderr.
  const std::vector<Case> cases = {
      {{r, o}, "--base-url is needed"},
      {{r, "--base-url", url}, "RELEASE_DIR and OUT_DIR"},
      {{r, o, "--base-url", url, "-x"}, "unknown option -x"},
      {{r, o, "--base-url", url, "--jobs", "0"}, "--jobs"},
      {{r, o, "--base-url", "u"}, "the base URL \"u\" does not start with http:// or https://"},
      {{r, o, "--base-url", "ftp://h/"}, "does not start with http:// or https://"},
      {{r, o, "--base-url", "http:///pts"}, "the base URL \"http:///pts\" names no host"},
      {{r, o, "--base-url", "https://h:http/"}, "has a port that is not a number"},
      {{r, o, "--base-url", "http://[::1]:8080/"}, "names an IPv6 address"},
      {{r, o, "--base-url", "http://h/game files"}, "holds a blank or a control character"},
      {{r, o, "--base-url", "http://h/\t"}, "holds a blank or a control character"},
      {{r, o, "--base-url", "http://h/?v=2"}, "holds a query or fragment"},
      {{r, o, "--base-url", url, "--updater-url", "KestruneUpdater.exe"},
       "the updater URL \"KestruneUpdater.exe\" does not start with http://"},
      {{r, o, "--base-url", url, "--mirror", "cdn2.example/"},
       "the mirror URL \"cdn2.example/\" does not start with http://"},
      {{r, o, "--base-url", url, "--mirror", "http://cdn2.example/?k=1"},
       "holds a query or fragment"},
      {{r,          o,           "--base-url", url,         "--mirror", "http://1/",
        "--mirror", "http://2/", "--mirror",   "http://3/", "--mirror", "http://4/",
        "--mirror", "http://5/", "--mirror",   "http://6/", "--mirror", "http://7/",
        "--mirror", "http://8/", "--mirror",   "http://9/"},
       "at most 8 mirrors"},
      {{r, o, "--base-url", url, "--version", "-1"}, "the version must not be negative"},
      {{r, o, "--base-url", url, "--critical-version", "-1"},
       "the critical version must not be negative"},
      {{r, o, "--base-url", url, "--critical", "--normal"}, "exclude each other"},
      {{r, o, "--base-url", url, "--parallel-downloads", "0"},
       "the parallel downloads must be 1..16"},
      {{r, o, "--base-url", url, "--parallel-downloads", "17"},
       "the parallel downloads must be 1..16"},
      {{r, o, "--base-url", url, "--parallel-downloads", "many"},
       "--parallel-downloads takes a number"},
      {{r, o, "--base-url", url, "--delta-releases", "9"}, "--delta-releases takes 0..8"},
      {{r, o, "--base-url", url, "--delta-releases", "-1"}, "--delta-releases takes 0..8"},
      {{r, o, "--base-url", url, "--delta-releases", "all"}, "--delta-releases takes a number"},
      {{r, r, "--base-url", url}, "are the same folder"},
      {{r, (tmp.path() / "alias/www").string(), "--base-url", url},
       "lies inside the release folder"},
      {{(out() / "staging").string(), o, "--base-url", url}, "lies inside the output folder"},
  };
  // c is taken by value, so the program path can be put in front without touching the const table.
  for (Case c : cases) {
    c.args.insert(c.args.begin(), KESTRUNE_PUBLISH);
    const test::ChildResult result = test::RunChild(c.args, tmp.path(), {}, tmp.path());
    EXPECT_EQ(result.exitCode, 2) << c.expect;
    EXPECT_NE(result.err.find(c.expect), std::string::npos) << c.expect << ": " << result.err;
  }
  // None of the refused runs created anything: there is no www under the release (the alias case)
  // and no pts folder in out().
  EXPECT_FALSE(fs::exists(release() / "www"));
  EXPECT_FALSE(fs::exists(out() / "pts"));

  // A release folder that does not exist fails at run time with exit code 1, not 2, and the error
  // names the path.
  const test::ChildResult missing =
      test::RunChild({KESTRUNE_PUBLISH, (tmp.path() / "none").string(), o, "--base-url", url},
                     tmp.path(), {}, tmp.path());
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("none"), std::string::npos);
}

// Both lists from one run name the same files; writing one warns while the other is absent,
// and keeps the files the other still names.
TEST_F(PublishTest, OneRunWritesBothListsOverTheSameFiles) {
  Put("a.txt", "a");
  Put("sub/b.bin", Bytes(3000, 6));
  const test::ChildResult both = Publish();
  ASSERT_EQ(both.exitCode, 0) << both.err;
  // A full run writes both lists, so there is nothing to warn about and stderr stays empty.
  EXPECT_EQ(both.err, "");
  const std::set<std::string> names = {"a.txt", "sub\\b.bin"};
  EXPECT_EQ(ListNames(out() / "patchlist.xml"), names);
  // Both lists come from the same run and the same files, so their text is identical.
  EXPECT_EQ(ReadFile((out() / "patchlist.xml").string()),
            ReadFile((out() / "criticalpatchlist.xml").string()));
  EXPECT_EQ(PackedNames(out() / "files"), names);

  // An old file survives while a list left alone names it, and goes with the next full run.
  fs::remove(release() / "sub/b.bin");
  // --critical rewrites only criticalpatchlist.xml. patchlist.xml still names sub\b.bin, so that
  // file's .lzma has to stay on the server.
  ASSERT_EQ(Publish({"--critical"}).exitCode, 0);
  EXPECT_EQ(ListNames(out() / "criticalpatchlist.xml"), std::set<std::string>{"a.txt"});
  EXPECT_EQ(ListNames(out() / "patchlist.xml"), names);
  EXPECT_EQ(PackedNames(out() / "files"), names);
  // A full run rewrites both lists, and with no list naming b.bin any more its .lzma is dropped.
  ASSERT_EQ(Publish().exitCode, 0);
  EXPECT_EQ(ListNames(out() / "patchlist.xml"), std::set<std::string>{"a.txt"});
  EXPECT_EQ(PackedNames(out() / "files"), std::set<std::string>{"a.txt"});

  struct Case {
    std::string flag;
    bool otherThere;
    const char* written;
    const char* warning;  // empty: none
  };
  // Writing one list while the other is absent warns that Settings.xml names a missing list. With
  // the other list present, there is no warning.
  const std::vector<Case> cases = {
      {"--critical", false, "criticalpatchlist.xml", "names patchlist.xml"},
      {"--normal", false, "patchlist.xml", "names criticalpatchlist.xml"},
      {"--normal", true, "patchlist.xml", ""},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty output folder. When the other list should exist, a full run
    // creates it first.
    fs::remove_all(out());
    if (c.otherThere) {
      ASSERT_EQ(Publish().exitCode, 0);
    }
    // The list this case writes is removed, so its presence afterwards proves this run wrote it.
    fs::remove(out() / c.written);
    const test::ChildResult r = Publish({c.flag});
    EXPECT_EQ(r.exitCode, 0) << c.flag;
    EXPECT_TRUE(fs::exists(out() / c.written)) << c.flag;
    // Both lists exist only in the case that first ran a full publish.
    EXPECT_EQ(fs::exists(out() / "patchlist.xml") && fs::exists(out() / "criticalpatchlist.xml"),
              c.otherThere)
        << c.flag;
    // An empty warning string means that stderr must stay empty.
    if (*c.warning) {
      EXPECT_NE(r.err.find(std::string("warning: Settings.xml ") + c.warning), std::string::npos)
          << c.flag << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, "") << c.flag;
    }
  }
}

TEST_F(PublishTest, DryRunPrintsThePlanAndWritesNothing) {
  Put("keep.txt", "kept");
  Put("change.bin", Bytes(5000, 3));
  Put("sub/gone.txt", "gone soon");
  ASSERT_EQ(Publish().exitCode, 0);
  // This stands for the leftover of an interrupted run. A dry run must not clean it up either.
  WriteFile((out() / "files/left.lzma.publishing").string(), "an interrupted run's");
  Put("change.bin", Bytes(5000, 4));
  Put("new.txt", "new");
  fs::remove(release() / "sub/gone.txt");
  const auto before = Snapshot(out());

  const test::ChildResult dry = Publish({"--dry-run"});
  ASSERT_EQ(dry.exitCode, 0) << dry.err;
  // The snapshot covers all of out(), so any write, delete or cleanup by the dry run fails this
  // check.
  EXPECT_EQ(Snapshot(out()), before);
  std::set<std::string> plan;
  for (const std::string& line : dry.OutLines()) {
    // Only lines that start with pack, keep or drop make up the plan. Other output lines are
    // ignored.
    if (line.rfind("pack ", 0) == 0 || line.rfind("keep ", 0) == 0 || line.rfind("drop ", 0) == 0) {
      plan.insert(line);
    }
  }
  EXPECT_EQ(plan, (std::set<std::string>{"pack change.bin", "pack new.txt", "keep keep.txt",
                                         "drop sub\\gone.txt"}));
  // After the changes, the release holds keep.txt, change.bin and new.txt. The two to pack weigh
  // 5000 + 3 = 5003 bytes, printed as 5.0 KB, which fits 1000-byte kilobytes, since 5003/1024 ≈
  // 4.89 would print 4.9.
  EXPECT_NE(dry.out.find("nothing written: 3 files: 2 to pack (5.0 KB), 1 unchanged, 1 to drop"),
            std::string::npos)
      << dry.out;

  // Into a folder that does not exist yet: not even the folder appears.
  const test::ChildResult fresh =
      test::RunChild({KESTRUNE_PUBLISH, release().string(), (tmp.path() / "new").string(),
                      "--base-url", nginx->Url(""), "--dry-run"},
                     tmp.path(), {}, tmp.path());
  // Every file would be packed into a new folder, yet the folder itself is never created.
  EXPECT_EQ(fresh.exitCode, 0) << fresh.err;
  EXPECT_NE(fresh.out.find("pack keep.txt"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp.path() / "new"));

  // The real run does what the plan said.
  const test::ChildResult real = Publish();
  ASSERT_EQ(real.exitCode, 0) << real.err;
  // The real run reports the same counts that the dry run planned.
  EXPECT_NE(real.out.find("3 files: 2 packed (5.0 KB into "), std::string::npos) << real.out;
  EXPECT_NE(real.out.find("1 unchanged, 1 dropped"), std::string::npos) << real.out;
  EXPECT_NE(real.out.find("\ndropped sub\\gone.txt\n"), std::string::npos) << real.out;
}

// What strands no one by itself is only warned about, in a dry run too.
TEST_F(PublishTest, AMovedBaseUrlAndAnUnrelatedDeltaFolderAreWarnedAbout) {
  Put("a.txt", "a");
  ASSERT_EQ(Publish().exitCode, 0);
  // The unrelated folder holds only b.txt, while the release holds only a.txt, so it shares none
  // of the release's files.
  const fs::path unrelated = tmp.path() / "unrelated";
  fs::create_directories(unrelated);
  WriteFile((unrelated / "b.txt").string(), "b");
  // Both warnings are expected alike in a dry run and in a real one, and neither case stops the
  // run.
  for (const bool dryRun : {true, false}) {
    SCOPED_TRACE(dryRun ? "dry run" : "real run");
    std::vector<std::string> argv = {KESTRUNE_PUBLISH,
                                     release().string(),
                                     out().string(),
                                     "--base-url",
                                     "http://elsewhere.example/game/",
                                     "--delta-from",
                                     unrelated.string()};
    if (dryRun) argv.push_back("--dry-run");
    const test::ChildResult r = test::RunChild(argv, tmp.path(), {}, tmp.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The URL is quoted without its trailing slash, so "game/" and "game" are treated as the same
    // base. The earlier URL is the fixture's own.
    EXPECT_NE(r.err.find("warning: the base URL http://elsewhere.example/game differs from the "
                         "previous publish's, " +
                         nginx->Url("") + ": "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("warning: --delta-from " + unrelated.string() +
                         " holds none of the release's files"),
              std::string::npos)
        << r.err;
  }
  // The same URL again, and a folder that shares a file: nothing to say.
  WriteFile((unrelated / "a.txt").string(), "older a");
  // The loop's real run already published with this base URL, and a.txt now exists in the delta
  // folder, so neither warning applies.
  const test::ChildResult again =
      test::RunChild({KESTRUNE_PUBLISH, release().string(), out().string(), "--base-url",
                      "http://elsewhere.example/game", "--delta-from", unrelated.string()},
                     tmp.path(), {}, tmp.path());
  EXPECT_EQ(again.exitCode, 0);
  // An empty stderr shows that no other warning appears either.
  EXPECT_EQ(again.err, "");
}

TEST_F(SigningTest, KeygenWritesAKeyPairMinisignSignsWithAndNeverOverwrites) {
  // --unencrypted skips the passphrase, so the key files are written without asking.
  const test::ChildResult made = Keygen({"--unencrypted", pub(), key()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string pubText = ReadFile(pub()), keyText = ReadFile(key());
  // A minisign public key file has a comment line and then the key line. The key line is 56 base64
  // characters: 42 bytes of algorithm, key id and key.
  const std::string line = pubText.substr(pubText.find('\n') + 1, 56);
  EXPECT_NE(made.out.find("-DKESTRUNE_PUBLIC_KEY=" + line + "\n"), std::string::npos) << made.out;
  // The secret key file must not be readable or writable by the group or by others.
  EXPECT_EQ(fs::status(key()).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  // nullopt is passed as the passphrase, which only an unencrypted key accepts.
  const minisign::SecretKey secret = minisign::ParseSecretKey(keyText, std::nullopt);
  const minisign::PublicKey publicKey = minisign::ParsePublicKey(pubText);
  EXPECT_EQ(secret.Public().keyId, publicKey.keyId);
  EXPECT_EQ(secret.Public().key, publicKey.key);
  EXPECT_EQ(minisign::PublicKeyLine(publicKey), line);

  // The minisign tool signs with the secret key, and checks with the public one.
  const std::string data = tmp.file("data.bin");
  // The minisign tool signs with the key that keygen wrote, which checks that the file format is
  // compatible with it.
  WriteFile(data, Bytes(10000, 7));
  const test::ChildResult signedByMinisign = test::RunChild(
      {"/usr/bin/minisign", "-S", "-s", key(), "-m", data}, tmp.path(), {}, tmp.path());
  ASSERT_EQ(signedByMinisign.exitCode, 0) << signedByMinisign.err;
  EXPECT_EQ(MinisignVerify(data, data + ".minisig").exitCode, 0);

  struct Case {
    const char* what;
    std::vector<std::string> present;  // the files there before the run
  };
  // Keygen is refused if either file is already there, and the refusal must leave both files as
  // they were.
  const std::vector<Case> cases = {
      {"both there", {pub(), key()}},
      {"the public key there", {pub()}},
      {"the secret key there", {key()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(pub());
    fs::remove(key());
    // Each file present before the run gets a unique marker text, which proves later that it was
    // not rewritten.
    for (const std::string& file : c.present) WriteFile(file, "earlier " + file);
    const test::ChildResult again = Keygen({"--unencrypted", pub(), key()});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("exists; a key file is never overwritten"), std::string::npos)
        << again.err;
    for (const std::string& file : {pub(), key()}) {
      // A file that was absent before the refused run must still be absent after it.
      const bool there = std::count(c.present.begin(), c.present.end(), file) > 0;
      EXPECT_EQ(fs::exists(file), there) << file;
      if (there) {
        EXPECT_EQ(ReadFile(file), "earlier " + file);
      }
    }
  }
}

// The one test that pays for scrypt at minisign's limits (about 1 GiB and a few seconds a go).
TEST_F(SigningTest, AnEncryptedKeyOpensWithItsPassphraseOnly) {
  const std::string passphraseFile = tmp.file("passphrase");
  // The trailing newline in the passphrase file must not become part of the passphrase, since
  // minisign below gets the same text with its newline from a pipe and opens the key.
  WriteFile(passphraseFile, "correct horse\n");
  const test::ChildResult made = Keygen({"--passphrase-file", passphraseFile, pub(), key()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_NE(made.out.find("encrypted with the passphrase"), std::string::npos) << made.out;

  Put("a.txt", "a");
  // The passphrase comes from the environment here and is wrong on purpose.
  const test::ChildResult wrong =
      test::RunChild({KESTRUNE_PUBLISH, release().string(), out().string(), "--base-url",
                      nginx->Url(""), "--sign", key()},
                     tmp.path(), {{"KESTRUNE_SIGN_PASSPHRASE", "wrong horse"}}, tmp.path());
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_NE(wrong.err.find("does not open with this passphrase"), std::string::npos) << wrong.err;
  // A key that will not open stops the run before anything is written to out().
  EXPECT_TRUE(fs::is_empty(out()));

  const test::ChildResult right = Publish({"--sign", key(), "--passphrase-file", passphraseFile});
  ASSERT_EQ(right.exitCode, 0) << right.err;
  const std::string settings = (out() / "pts/Settings.xml").string();
  // Without --updater or a version, the settings document is the one file this check covers, at
  // serial 1.
  ExpectSigned({{settings, settings + ".minisig", "Settings.xml"}}, 1);

  // minisign opens the same key with the same passphrase (it reads it from a pipe).
  const std::string data = tmp.file("data.bin");
  WriteFile(data, "signed by minisign");
  // The shell's exit status comes back as std::system's result, so 0 means minisign opened the key
  // and signed.
  EXPECT_EQ(std::system(("printf 'correct horse\\n' | /usr/bin/minisign -S -s '" + key() +
                         "' -m '" + data + "' >/dev/null 2>&1")
                            .c_str()),
            0);
  EXPECT_EQ(MinisignVerify(data, data + ".minisig").exitCode, 0);
}

// keygen at a terminal of its own (its controlling one, as in a shell): the prompts, no echo
// of what is typed, and the echo back however the prompt ends.
TEST_F(SigningTest, TerminalPromptHidesThePassphraseAndRestoresTheEcho) {
  struct Case {
    const char* what;
    std::vector<std::string> typed;  // each sent once the transcript shows the prompt before it
    // A death by a signal is encoded as the negated signal number, to match the status decoding
    // below.
    int exitCode;                    // -SIGNAL for a death by that signal
    const char* expect;              // in the transcript
  };
  const std::vector<Case> cases = {
      {"two passphrases that differ",
       {"open sesame\n", "close sesame\n"},
       1,
       "the two passphrases differ"},
      {"Ctrl+C at the prompt", {"\x03"}, -SIGINT, "Passphrase: "},
  };
  // typed[i] is sent only after prompts[i] shows up in the transcript.
  const std::vector<const char*> prompts = {"Passphrase: ", "The same passphrase again: "};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built before fork: only async-signal-safe calls after it.
    std::vector<std::string> args = {KESTRUNE_PUBLISH, "keygen", pub(), key()};
    std::vector<char*> argv, envp;
    // data() gives the non-const char* that execve wants. The strings in args outlive the fork.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // KESTRUNE_SIGN_PASSPHRASE is left out of the child's environment, so keygen has no passphrase
    // source but the terminal.
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind("KESTRUNE_SIGN_PASSPHRASE=", 0) != 0) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    int master = -1;
    // forkpty makes the child's new pty its controlling terminal, and master is the parent's side
    // of that pty.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      // _exit skips atexit handlers and stream flushing that belong to the test process, and 127
      // reports a failed exec.
      _exit(127);
    }
    std::string transcript;
    // Reads until `text` shows or 10 s pass.
    auto await = [&](const std::string& text) {
      // 100 polls of 100 ms each give the 10 second bound.
      for (int i = 0; i < 100 && transcript.find(text) == std::string::npos; ++i) {
        pollfd p{master, POLLIN, 0};
        char buffer[256];
        if (::poll(&p, 1, 100) > 0) {
          const ssize_t n = ::read(master, buffer, sizeof buffer);
          // A read of 0, or an error once the child has gone, ends the wait early.
          if (n <= 0) break;
          transcript.append(buffer, static_cast<std::size_t>(n));
        }
      }
      return transcript.find(text) != std::string::npos;
    };
    for (std::size_t i = 0; i < c.typed.size(); ++i) {
      ASSERT_TRUE(await(prompts[i])) << transcript;
      termios t{};
      ASSERT_EQ(::tcgetattr(master, &t), 0);
      // The terminal settings read through the master must show ECHO off while keygen waits for
      // input.
      EXPECT_EQ(t.c_lflag & ECHO, 0u) << "echo while asking";
      ASSERT_EQ(::write(master, c.typed[i].data(), c.typed[i].size()),
                static_cast<ssize_t>(c.typed[i].size()));
    }
    // The result is not checked here. The transcript is searched for the same text after the child
    // has ended.
    await(c.expect);
    // Bounded: a prompt that missed the signal would otherwise hold the whole test run.
    int status = 0;
    pid_t reaped = 0;
    // 1000 tries with 10 ms sleeps give a 10 second bound.
    for (int i = 0; i < 1000 && reaped == 0; ++i) {
      reaped = ::waitpid(pid, &status, WNOHANG);
      if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child is killed and reaped, and the master closed, before FAIL() returns from the test.
    if (reaped == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(master);
      FAIL() << "keygen still waits after 10 s: " << transcript;
    }
    ASSERT_EQ(reaped, pid);
    EXPECT_EQ(WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status), c.exitCode);
    EXPECT_NE(transcript.find(c.expect), std::string::npos) << transcript;
    // Neither passphrase may show up in the transcript, which confirms that nothing was echoed.
    EXPECT_EQ(transcript.find("sesame"), std::string::npos) << transcript;
    termios after{};
    ASSERT_EQ(::tcgetattr(master, &after), 0);
    // The echo must be back after both the error exit and the death by SIGINT.
    EXPECT_NE(after.c_lflag & ECHO, 0u) << "the echo is back";
    ::close(master);
    // Neither case may leave a key file behind.
    EXPECT_FALSE(fs::exists(pub()) || fs::exists(key()));
  }
}

// Every file a signed run writes carries a signature that minisign and the launcher's verifier
// accept, naming that file, with one serial per run that grows from run to run.
TEST_F(SigningTest, SignedPublishVerifiesWithMinisignAndCarriesOneSerialPerRun) {
  ASSERT_EQ(Keygen({"--unencrypted", pub(), key()}).exitCode, 0);
  Put("a.txt", "a");
  Put("sub/b.bin", Bytes(3000, 6));
  const std::string launcher = tmp.file("launcher-2");
  // The literal is split again so that "\x7f" does not take the 'E' and 'F' that follow.
  WriteFile(launcher,
            "\x7f"
            "ELF" +
                Bytes(20000, 1));
  const std::string o = out().string();
  // Each entry holds a file, its signature file, and the name the signature should carry.
  const std::vector<std::array<std::string, 3>> all = {
      {o + "/patchlist.xml", o + "/patchlist.xml.minisig", "patchlist.xml"},
      {o + "/criticalpatchlist.xml", o + "/criticalpatchlist.xml.minisig", "criticalpatchlist.xml"},
      {o + "/KestruneUpdater.exe", o + "/KestruneUpdater.exe.minisig", "KestruneUpdater.exe"},
      {o + "/pts/Settings.xml", o + "/pts/Settings.xml.minisig", "Settings.xml"}};

  const test::ChildResult first =
      Publish({"--sign", key(), "--updater", launcher, "--version", "2"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  // The summary lists the signatures in this order: the normal list, the critical list, the
  // launcher, and the settings document.
  EXPECT_NE(first.out.find("signed with serial 1: patchlist.xml.minisig, "
                           "criticalpatchlist.xml.minisig, KestruneUpdater.exe.minisig, "
                           "pts/Settings.xml.minisig"),
            std::string::npos)
      << first.out;
  ExpectSigned(all, 1);
  // The serial file holds the last serial used, "1\n" after the first signed run.
  EXPECT_EQ(ReadFile(o + "/.kestrune-serial"), "1\n");

  // A dry run names the serial it would sign with, and writes neither it nor a signature.
  Put("a.txt", "changed");
  const auto before = Snapshot(out());
  const test::ChildResult dry = Publish({"--sign", key(), "--dry-run"});
  ASSERT_EQ(dry.exitCode, 0) << dry.err;
  // The dry run reports serial 2 and must write neither the serial file nor any signature.
  EXPECT_NE(dry.out.find("to sign with serial 2: "), std::string::npos) << dry.out;
  EXPECT_EQ(Snapshot(out()), before);

  // The next run, without --updater, signs again all it names, the launcher copy included;
  // unchanged files keep their stamps, their signatures do not.
  const auto stamps = Stamps(out());
  // No --updater this time, yet the KestruneUpdater.exe already in OUT_DIR is signed again, with
  // serial 2.
  ASSERT_EQ(Publish({"--sign", key(), "--version", "2"}).exitCode, 0);
  ExpectSigned(all, 2);
  // The launcher's bytes are left untouched, while its signature is written anew.
  EXPECT_EQ(Stamps(out()).at("KestruneUpdater.exe"), stamps.at("KestruneUpdater.exe"));
  EXPECT_NE(Stamps(out()).at("KestruneUpdater.exe.minisig"),
            stamps.at("KestruneUpdater.exe.minisig"));

  // One list written: the other, left alone, still gets the run's serial.
  ASSERT_EQ(Publish({"--sign", key(), "--normal"}).exitCode, 0);
  // --normal writes only patchlist.xml, yet all four files carry serial 3.
  ExpectSigned(all, 3);

  // The serial file lost: the signed settings document still says where the count stands.
  fs::remove(out() / ".kestrune-serial");
  // With the serial file gone, the run still continues at 4, taken from the signed Settings.xml.
  ASSERT_EQ(Publish({"--sign", key()}).exitCode, 0);
  ExpectSigned(all, 4);

  // A launcher served elsewhere: its signature waits in OUT_DIR under the name it is served as.
  const std::string next = tmp.file("launcher-3");
  // The new launcher is a shell script, served from another host under the name Kestrune-3.exe.
  WriteFile(next, "#!/bin/sh\necho 3\n");
  const test::ChildResult elsewhere = Publish(
      {"--sign", key(), "--updater", next, "--updater-url", "http://cdn/dl/Kestrune-3.exe"});
  ASSERT_EQ(elsewhere.exitCode, 0) << elsewhere.err;
  // The signature for the launcher served elsewhere takes the last path component of the updater
  // URL as its name. The KestruneUpdater.exe already in OUT_DIR is left out of this check.
  ExpectSigned({{next, o + "/Kestrune-3.exe.minisig", "Kestrune-3.exe"}, all[0], all[1], all[3]},
               5);
  EXPECT_EQ(ReadFile(o + "/.kestrune-serial"), "5\n");
}

// What a signed or unsigned run cannot vouch for is said, and a refused run writes nothing.
TEST_F(SigningTest, RefusalsAndWarnings) {
  ASSERT_EQ(Keygen({"--unencrypted", pub(), key()}).exitCode, 0);
  Put("a.txt", "a");
  const std::string r = release().string(), o = out().string(), url = nginx->Url("");
  const std::string empty = tmp.file("empty");
  WriteFile(empty, "");
  // A release whose names collide on Windows, as files and as folders.
  const fs::path cased = tmp.path() / "cased";
  // README.TXT and README.txt collide as files, and Data and data collide as folders, when letter
  // case is ignored.
  for (const char* name : {"README.TXT", "README.txt", "Data/a.txt", "data/b.txt"}) {
    fs::create_directories((cased / name).parent_path());
    WriteFile((cased / name).string(), name);
  }
  // The output folder of a signed run (two, for serial 2), then of an unsigned one over it.
  auto publishSigned = [&](int runs) {
    // An ASSERT that fails here returns only from the lambda, but gtest still records the failure.
    for (int i = 0; i < runs; ++i) ASSERT_EQ(Publish({"--sign", key()}).exitCode, 0);
  };
  // Each case brings a command line, an optional setup step, an exit code, and an error text
  // expected in stderr.
  struct Case {
    const char* what;
    std::vector<std::string> args;  // after the program's name
    std::function<void()> prepare;  // empty: nothing
    int exitCode;
    std::string expect;  // in stderr
    // The option that publishes it all the same, with `expect` as a warning; empty: none.
    std::string allow = {};
  };
  const std::vector<Case> cases = {
      {"a version announced with no launcher to serve",
       {r, o, "--base-url", url, "--version", "2"},
       {},
       1,
       "Settings.xml announces version 2, but " + o +
           " holds no KestruneUpdater.exe: every launcher older than that fails its self-update",
       "--allow-no-updater"},
      {"a version announced with no launcher for the updater URL",
       {r, o, "--base-url", url, "--version", "2", "--updater-url", "http://cdn/u.exe"},
       {},
       1,
       "Settings.xml announces version 2, but this run vouches for no launcher at "
       "http://cdn/u.exe",
       "--allow-no-updater"},
      // A self-update announced, and no launcher signed with the run's serial.
      {"a signed version announced with an earlier unsigned launcher",
       {r, o, "--base-url", url, "--sign", key(), "--version", "3"},
       [&] { WriteFile(o + "/KestruneUpdater.exe", "launcher of no known origin"); },
       1,
       "Settings.xml announces version 3, but this run signs no launcher",
       "--allow-no-updater"},
      {"an unsigned run over a signed output folder",
       {r, o, "--base-url", url},
       [&] { publishSigned(1); },
       1,
       o + " holds a signed release, and this run signs nothing",
       "--allow-unsigned"},
      {"a serial below the served one",
       {r, o, "--base-url", url, "--sign", key()},
       [&] {
         // Two signed runs make the served signature carry serial 2.
         publishSigned(2);
         fs::remove(out() / ".kestrune-serial");
         // A trailing blank makes Settings.xml differ from what its signature covers, and without
         // the serial file the expected message shows the run coming to serial 1.
         WriteFile(o + "/pts/Settings.xml", ReadFile(o + "/pts/Settings.xml") + " ");
       },
       1,
       "this run would sign with serial 1, below serial 2 of the served "
       "pts/Settings.xml.minisig",
       "--allow-serial-reset"},
      {"names that differ only in letter case",
       {cased.string(), o, "--base-url", url},
       {},
       1,
       "names that differ only in letter case are one file or folder on Windows, where the "
       "launcher cannot install both: \"Data\\\" and \"data\\\", "
       "\"README.TXT\" and \"README.txt\"; rename one of each",
       "--allow-case-collision"},
      {"a public key as the secret key",
       {r, o, "--base-url", url, "--sign", pub()},
       {},
       1,
       "is not a minisign secret key"},
      {"no key file",
       {r, o, "--base-url", url, "--sign", tmp.file("none.key")},
       {},
       1,
       "is not a readable file"},
      {"a serial file without a serial",
       {r, o, "--base-url", url, "--sign", key()},
       [&] { WriteFile(o + "/.kestrune-serial", "seven\n"); },
       1,
       "holds no release serial"},
      {"a launcher URL without a file name",
       {r, o, "--base-url", url, "--sign", key(), "--updater", pub(), "--updater-url",
        "http://cdn/dl/"},
       {},
       2,
       "ends in no file name"},
      {"a passphrase file without --sign",
       {r, o, "--base-url", url, "--passphrase-file", pub()},
       {},
       2,
       "--passphrase-file is for --sign"},
      {"keygen with one file",
       {"keygen", pub()},
       {},
       2,
       "keygen needs PUBLIC_FILE and SECRET_FILE"},
      {"keygen unencrypted with a passphrase",
       {"keygen", "--unencrypted", "--passphrase-file", pub(), tmp.file("x.pub"),
        tmp.file("x.key")},
       {},
       2,
       "exclude each other"},
      {"keygen with an empty passphrase",
       {"keygen", "--passphrase-file", empty, tmp.file("x.pub"), tmp.file("x.key")},
       {},
       1,
       "an empty passphrase protects nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The output folder is rebuilt empty for each case, so only its own prepare step shapes it.
    fs::remove_all(out());
    fs::create_directories(out());
    if (c.prepare) c.prepare();
    // The tree is taken after prepare, so a refused run must leave exactly the state that prepare
    // built.
    const auto before = test::Tree(out());
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), KESTRUNE_PUBLISH);
    // A dry run refuses alike.
    const bool publishes = c.args.front() != "keygen";
    for (const bool dryRun : {false, true}) {
      if (dryRun && !publishes) continue;
      std::vector<std::string> run = argv;
      if (dryRun) run.push_back("--dry-run");
      const test::ChildResult result = test::RunChild(run, tmp.path(), {}, tmp.path());
      EXPECT_EQ(result.exitCode, c.exitCode) << "dry run " << dryRun;
      EXPECT_NE(result.err.find(c.expect), std::string::npos) << result.err;
      if (!c.allow.empty()) {
        EXPECT_NE(result.err.find(c.allow), std::string::npos) << result.err;
      }
      // A refused run, dry or real, must change nothing in out().
      EXPECT_EQ(test::Tree(out()), before);
    }
    // No keygen case may leave the x.pub or x.key it was given.
    EXPECT_FALSE(fs::exists(tmp.file("x.pub")) || fs::exists(tmp.file("x.key")));
    if (c.allow.empty()) continue;
    // With its allow option, the same run publishes, exits with 0 and repeats the message as a
    // warning.
    argv.push_back(c.allow);
    const test::ChildResult allowed = test::RunChild(argv, tmp.path(), {}, tmp.path());
    EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
    EXPECT_NE(allowed.err.find("warning: " + c.expect), std::string::npos) << allowed.err;
  }

  // Without a passphrase from a file, the environment or a terminal, keygen writes nothing.
  const test::ChildResult noTerminal =
      Keygen({tmp.file("x.pub"), tmp.file("x.key")}, {}, {"/usr/bin/setsid", "-w"});
  // setsid -w starts keygen in a new session without a controlling terminal and waits to pass on
  // its exit status. No passphrase source is left, so keygen fails with exit code 2.
  EXPECT_EQ(noTerminal.exitCode, 2);
  EXPECT_NE(noTerminal.err.find("a passphrase is needed and there is no terminal to ask"),
            std::string::npos)
      << noTerminal.err;
  EXPECT_FALSE(fs::exists(tmp.file("x.pub")) || fs::exists(tmp.file("x.key")));

  // An unsigned run that changes a signed file says that its signature no longer matches.
  fs::remove_all(out());
  ASSERT_EQ(Publish({"--sign", key()}).exitCode, 0);
  Put("a.txt", "changed");
  // --allow-unsigned lets the run go ahead over the signed folder, and it warns about each
  // signature whose file this run rewrote.
  const test::ChildResult unsignedRun = Publish({"--allow-unsigned"});
  ASSERT_EQ(unsignedRun.exitCode, 0) << unsignedRun.err;
  EXPECT_NE(unsignedRun.err.find("warning: signatures that no longer match the files this run "
                                 "changed: patchlist.xml.minisig, criticalpatchlist.xml.minisig, "
                                 "pts/Settings.xml.minisig;"),
            std::string::npos)
      << unsignedRun.err;

  // A signed run that leaves an unsigned list alone cannot vouch for it.
  fs::remove_all(out());
  // An unsigned full run leaves both lists without signatures before the signed critical-only run.
  ASSERT_EQ(Publish().exitCode, 0);
  const test::ChildResult critical = Publish({"--sign", key(), "--critical"});
  ASSERT_EQ(critical.exitCode, 0) << critical.err;
  // The signed run names patchlist.xml as left unsigned, and writes a signature only for the list
  // it wrote.
  EXPECT_NE(critical.err.find("warning: left as they are, without a signature of this key: "
                              "patchlist.xml (in " +
                              o + ")"),
            std::string::npos)
      << critical.err;
  EXPECT_FALSE(fs::exists(out() / "patchlist.xml.minisig"));
  EXPECT_TRUE(fs::exists(out() / "criticalpatchlist.xml.minisig"));

  const test::ChildResult help =
      test::RunChild({KESTRUNE_PUBLISH, "keygen", "--help"}, tmp.path(), {}, tmp.path());
  EXPECT_EQ(help.exitCode, 0);
  // The keygen help must list the key options, the passphrase's environment variable, and where
  // the signatures and serial are kept.
  for (const char* words : {"keygen [--unencrypted | --passphrase-file FILE] PUBLIC_FILE",
                            "--sign SECRET_FILE", "KESTRUNE_SIGN_PASSPHRASE",
                            "at the updater URL + \".minisig\"", "OUT_DIR/.kestrune-serial"}) {
    EXPECT_NE(help.out.find(words), std::string::npos) << words;
  }
}

// Four bytes that, appended to `data`, give the CRC-32 `target`: the table's indices are found
// walking back from the wanted register, then the bytes that select them walking forward.
std::string ForceCrc(const std::string& data, std::uint32_t target) {
  // The standard table for the reflected CRC-32 polynomial 0xEDB88320, one entry per byte value.
  std::uint32_t table[256];
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    // Each of the eight steps shifts right and, when the bit that drops out is set, XORs in the
    // polynomial.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[n] = c;
  }
  // The register starts at all ones and runs over `data`, so reg is the state before the final
  // inversion.
  std::uint32_t reg = 0xFFFFFFFFu;
  for (const char ch : data)
    reg = (reg >> 8) ^ table[(reg ^ static_cast<unsigned char>(ch)) & 0xFF];
  // CRC-32 inverts the register at the end, so the register wanted after the four appended bytes
  // is ~target.
  std::uint32_t want = ~target;
  std::uint32_t index[4];
  // Each step sets reg' = (reg >> 8) ^ table[i], and reg >> 8 has a zero top byte, so reg's top
  // byte comes from table[i] alone. The 256 table entries have distinct top bytes, so exactly one
  // i matches.
  for (int k = 3; k >= 0; --k) {
    for (std::uint32_t n = 0; n < 256; ++n) {
      if ((table[n] >> 24) == (want >> 24)) index[k] = n;
    }
    // XORing out table[i] and shifting left by 8 undoes one step on the top three bytes, which is
    // all the next step back looks at.
    want = (want ^ table[index[k]]) << 8;
  }
  std::string tail;
  for (int k = 0; k < 4; ++k) {
    // The byte is chosen so that (reg ^ byte) & 0xFF equals the wanted index.
    tail += static_cast<char>((reg ^ index[k]) & 0xFF);
    // The register is stepped forward as the CRC would, so the next byte is chosen against the
    // true state.
    reg = (reg >> 8) ^ table[index[k]];
  }
  return tail;
}

class DeltaPublishTest : public PublishTest {
 protected:
  // Both releases are published before each test: release 1 alone, then release 2 with deltas
  // against release 1.
  void SetUp() override {
    // The base SetUp runs first, for the folders and the server that the runs below use.
    PublishTest::SetUp();
    // Release 1, published; release 2 changes big.bin in 1 block of 12 and text.txt in a
    // line, keeps same.txt, changes other.txt, adds new.bin.
    first = {{"big.bin", GameLike(48, 1)},
             {"sub/text.txt", GameLike(2, 2)},
             {"same.txt", "same in both"},
             {"other.txt", "other, first"}};
    second = first;
    second["big.bin"] = ChangeBlocks(first["big.bin"], 12, 7);
    // Twelve characters at offset 100 are replaced by twelve others, so the size stays the same
    // and only the content differs.
    second["sub/text.txt"].replace(100, 12, "changed line");
    second["other.txt"] = "other, second";
    // new.bin has no counterpart in release 1, so it can only be sent in full.
    second["new.bin"] = Bytes(10000, 9);
    for (const auto& [name, bytes] : first) {
      fs::create_directories((releaseOne() / name).parent_path());
      WriteFile((releaseOne() / name).string(), bytes);
    }
    for (const auto& [name, bytes] : second) Put(name, bytes);
    // Release 1 is published first, so that release 2's run has a previous publish in OUT_DIR.
    ASSERT_EQ(Publish({}, false, releaseOne()).exitCode, 0);
    published = Publish({"--delta-from", releaseOne().string()});
    ASSERT_EQ(published.exitCode, 0) << published.err;
    // Delta names put the old file's CRC-32 between the file name and ".zst".
    bigDelta = "big.bin." + Crc32Of(releaseOne() / "big.bin") + ".zst";
    textDelta = "sub/text.txt." + Crc32Of(releaseOne() / "sub/text.txt") + ".zst";
  }

  fs::path releaseOne() const { return tmp.path() / "release1"; }

  // A game folder at release 1, with `changes` on top.
  void GameAtReleaseOne(const std::map<std::string, std::string>& changes = {}) {
    fs::remove_all(game());
    for (const auto& [name, bytes] : first) {
      // A name in `changes` replaces release 1's content for that file. Any other name keeps
      // release 1's content.
      const std::string content = changes.count(name) ? changes.at(name) : bytes;
      fs::create_directories((game() / name).parent_path());
      WriteFile((game() / name).string(), content);
    }
  }

  std::map<std::string, std::string> ReleaseTwo() const {
    std::map<std::string, std::string> expected(second.begin(), second.end());
    // The launcher's lock file is left behind, empty, as in the full-file tests.
    expected["kestrune.lock"] = "";
    return expected;
  }

  std::map<std::string, std::string> first, second;
  std::string bigDelta, textDelta;
  // The result of release 2's run is kept for tests that check its summary.
  test::ChildResult published;  // release 2's run
};

TEST_F(DeltaPublishTest, AFolderAtReleaseOneFetchesOnlyDeltasForChangedFiles) {
  // other.txt is at neither release: its CRC names no delta.
  GameAtReleaseOne({{"other.txt", "at neither release"}});
  // The result is dropped here. The Fetched() call after the launch gives the requests that are
  // compared.
  Fetched();

  const test::ChildResult launched = Launch();
  ASSERT_EQ(launched.exitCode, 0) << launched.out << launched.err;
  EXPECT_EQ(test::Tree(game()), ReleaseTwo());
  const std::vector<std::string> fetched = Fetched();
  // Each of the four requests succeeds. same.txt is never fetched, and other.txt is fetched in
  // full, since its local CRC matches no delta.
  EXPECT_EQ(std::set<std::string>(fetched.begin(), fetched.end()),
            (std::set<std::string>{bigDelta + " 200", textDelta + " 200", "other.txt.lzma 200",
                                   "new.bin.lzma 200"}));
  // The count catches a request made twice, which the set comparison above would hide.
  EXPECT_EQ(fetched.size(), 4u);
  const std::vector<std::string> lines = launched.OutLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Download big.bin"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Extract : " + bigDelta), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Extract : new.bin.lzma"), lines.end());

  // The deltas cost a small part of the full files.
  const auto lzma = fs::file_size(out() / "files/big.bin.lzma");
  // The delta must be under a fifth of the size of the full .lzma for big.bin.
  EXPECT_LT(fs::file_size(out() / "files" / bigDelta) * 5, lzma);
}

TEST_F(DeltaPublishTest, TheListVouchesForTheOldFileAndZstdAppliesTheDelta) {
  XmlDocument doc;
  doc.Parse(ReadFile((out() / "patchlist.xml").string()));
  std::vector<XmlElement> archives;
  doc.Root().FindElements("archive", archives);
  std::map<std::string, XmlElement> byName;
  // The map is keyed by the list's filename attribute, which uses backslashes, hence the key
  // "sub\text.txt".
  for (const XmlElement& a : archives) byName[a.Attribute("filename")] = a;
  for (const std::string name : {"big.bin", "sub\\text.txt"}) {
    std::vector<XmlElement> deltas;
    byName.at(name).FindElements("delta", deltas);
    // Exactly one delta per changed file, from release 1's content.
    ASSERT_EQ(deltas.size(), 1u) << name;
    std::string slashed = name;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const fs::path old = releaseOne() / slashed;
    // from is the old file's CRC-32, and sha256 is its SHA-256, so the launcher can check the
    // local file before applying the delta.
    EXPECT_EQ(deltas[0].Attribute("from"), Crc32Of(old));
    EXPECT_EQ(deltas[0].Attribute("sha256"),
              test::CommandOutput("sha256sum '" + old.string() + "'").substr(0, 64));
    const fs::path zst = out() / "files" / (slashed + "." + Crc32Of(old) + ".zst");
    EXPECT_EQ(deltas[0].Attribute("packed"), std::to_string(fs::file_size(zst)));
    // The zstd command, not our decoder.
    const fs::path decoded = tmp.path() / "decoded";
    // --long=31 allows a match window of up to 2^31 bytes, so a patch made with a long window can
    // be decoded.
    test::CommandOutput("zstd -q -d -f --long=31 --patch-from='" + old.string() + "' '" +
                        zst.string() + "' -o '" + decoded.string() + "'");
    // Applying the delta to release 1's file must give release 2's file exactly.
    EXPECT_EQ(ReadFile(decoded.string()), second.at(slashed)) << name;
  }
  // Same content, no old file, or a change too large to pay: no delta.
  for (const std::string name : {"same.txt", "new.bin", "other.txt"}) {
    // same.txt is unchanged, new.bin has no old file, and other.txt's delta did not pay for
    // itself.
    std::vector<XmlElement> deltas;
    byName.at(name).FindElements("delta", deltas);
    EXPECT_TRUE(deltas.empty()) << name;
  }
  EXPECT_FALSE(
      fs::exists(out() / "files" / ("other.txt." + Crc32Of(releaseOne() / "other.txt") + ".zst")));
  // The summary names the delta tried and discarded, and a dry run the deltas it would try.
  const std::string otherFrom = "other.txt from " + Crc32Of(releaseOne() / "other.txt");
  // A delta that is not below half the size of its file's .lzma is tried and then thrown away, and
  // the summary says why.
  EXPECT_NE(
      published.out.find("\ndiscarded delta " + otherFrom + ": not below half of its .lzma\n"),
      std::string::npos)
      << published.out;
  EXPECT_NE(published.out.find("2 deltas listed, 2 written ("), std::string::npos) << published.out;
  EXPECT_NE(published.out.find("), 1 discarded\n"), std::string::npos) << published.out;

  // Published again alike: nothing rewritten; without --delta-from the deltas go.
  const auto before = Stamps(out());
  ASSERT_EQ(Publish({"--delta-from", releaseOne().string()}).exitCode, 0);
  // The same inputs again rewrite nothing, deltas included.
  EXPECT_EQ(Stamps(out()), before);
  const test::ChildResult dry = Publish({"--dry-run", "--delta-from", releaseOne().string()});
  // A dry run names the delta it would write, and, for other.txt, one it would only try.
  EXPECT_NE(dry.out.find("\ndelta big.bin from " + Crc32Of(releaseOne() / "big.bin")),
            std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("\ntry delta " + otherFrom +
                         " (listed only if it comes out below half of its .lzma)\n"),
            std::string::npos)
      << dry.out;
  // A run without --delta-from removes the delta files, and the <delta> elements in the list.
  ASSERT_EQ(Publish().exitCode, 0);
  EXPECT_FALSE(fs::exists(out() / "files" / bigDelta));
  EXPECT_EQ(ReadFile((out() / "patchlist.xml").string()).find("<delta"), std::string::npos);
}

TEST_F(DeltaPublishTest, AFailedDeltaFallsBackToTheFullFileInTheSameRun) {
  const fs::path zst = out() / "files" / bigDelta;
  // The good delta is kept, so each case can restore it afterwards.
  const std::string good = ReadFile(zst.string());
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string deltaStatus;
  };
  const std::vector<Case> cases = {
      {"a corrupt body",
       [&] {
         // Sixteen bytes starting a third of the way in are flipped with XOR 0x5A, so the body
         // keeps its length but not its content.
         std::string bad = good;
         for (std::size_t i = bad.size() / 3; i < bad.size() / 3 + 16; ++i) bad[i] ^= 0x5A;
         WriteFile(zst.string(), bad);
       },
       "200"},
      {"a short body", [&] { WriteFile(zst.string(), good.substr(0, good.size() / 2)); }, "200"},
      {"no delta on the server", [&] { fs::remove(zst); }, "404"},
  };
  // Each case starts from a folder at release 1 and must still end at release 2 within this one
  // launch.
  for (const Case& c : cases) {
    c.spoil();
    GameAtReleaseOne();
    Fetched();
    const test::ChildResult launched = Launch();
    EXPECT_EQ(launched.exitCode, 0) << c.what << launched.out << launched.err;
    EXPECT_EQ(test::Tree(game()), ReleaseTwo()) << c.what;
    const std::vector<std::string> fetched = Fetched();
    // Gives the position of a request in the fetch order, or fetched.size() when it was never
    // made.
    const auto at = [&](const std::string& request) {
      return std::find(fetched.begin(), fetched.end(), request) - fetched.begin();
    };
    // The delta is requested first. After it fails, big.bin is fetched in full.
    EXPECT_LT(at(bigDelta + " " + c.deltaStatus), at("big.bin.lzma 200")) << c.what;
    // The full request was really made: a missing request would give fetched.size().
    EXPECT_LT(at("big.bin.lzma 200"), static_cast<long>(fetched.size())) << c.what;
    // The good delta is put back, so the next case breaks a sound file.
    WriteFile(zst.string(), good);
  }
}

TEST_F(DeltaPublishTest, ALocalFileWithTheOldCrcButAnotherSha256GetsTheFullFile) {
  // Release 1's big.bin with a changed byte, and four bytes that restore its CRC-32.
  std::string forged = first.at("big.bin");
  // Flipping one bit at offset 5000 changes release 1's big.bin, but not its length.
  forged[5000] ^= 1;
  // Crc32Of gives hex text, which stoul reads in base 16. The four bytes appended by ForceCrc
  // bring the CRC-32 back to that value.
  forged += ForceCrc(forged, static_cast<std::uint32_t>(
                                 std::stoul(Crc32Of(releaseOne() / "big.bin"), nullptr, 16)));
  GameAtReleaseOne({{"big.bin", forged}});
  // Judged by CRC alone, the local file passes as release 1's big.bin.
  ASSERT_EQ(Crc32Of(game() / "big.bin"), Crc32Of(releaseOne() / "big.bin"));
  Fetched();

  const test::ChildResult launched = Launch();
  ASSERT_EQ(launched.exitCode, 0) << launched.out << launched.err;
  EXPECT_EQ(test::Tree(game()), ReleaseTwo());
  const std::vector<std::string> fetched = Fetched();
  // Its SHA-256 differs from the one the delta entry gives, so the full .lzma is fetched instead.
  EXPECT_NE(std::find(fetched.begin(), fetched.end(), "big.bin.lzma 200"), fetched.end());
  // The delta is never requested.
  EXPECT_EQ(std::find(fetched.begin(), fetched.end(), bigDelta + " 200"), fetched.end());
}

// Four releases of game.bin published with --delta-releases and no release folder kept: the
// publisher decodes what it published before, and players several releases behind get a chain.
TEST_F(PublishTest, DeltaReleasesChainTheVersionsDecodedFromThePublishedFiles) {
  // game[0] is release 1. Each later release changes three blocks of the one before, which gives
  // four versions.
  std::vector<std::string> game = {GameLike(6, 3)};
  for (unsigned v = 1; v < 4; ++v) game.push_back(ChangeBlocks(game.back(), 3, 40 + v));
  const fs::path scratch = tmp.path() / "version";
  // Writes the bytes to a scratch file so that Crc32Of can work on a path.
  auto crcOf = [&](const std::string& bytes) {
    WriteFile(scratch.string(), bytes);
    return Crc32Of(scratch);
  };
  // crc[v] is the CRC-32 of game[v], and is used to build the expected delta and step names.
  std::vector<std::string> crc;
  for (const std::string& version : game) crc.push_back(crcOf(version));
  const fs::path files = out() / "files";
  const fs::path list = out() / "patchlist.xml";
  // Puts release v's game.bin into the release folder and publishes it with --delta-releases,
  // adding --dry-run on request.
  auto publish = [&](std::size_t v, const std::string& releases, bool dry = false) {
    Put("game.bin", game[v]);
    std::vector<std::string> extra = {"--delta-releases", releases};
    if (dry) extra.push_back("--dry-run");
    const test::ChildResult r = Publish(extra);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return r;
  };
  // The attributes of game.bin's `child` elements in the list.
  auto gameChildren = [&](const char* child) {
    // Gives from, to, sha256 and packed for each `child` element under game.bin's archive, in list
    // order. A missing attribute reads as empty.
    XmlDocument doc;
    doc.Parse(ReadFile(list.string()));
    std::vector<XmlElement> archives, children;
    doc.Root().FindElements("archive", archives);
    for (const XmlElement& a : archives) {
      // Only game.bin's archive contributes, so decoy.bin's children never show up here.
      if (a.Attribute("filename") == "game.bin") a.FindElements(child, children);
    }
    std::vector<std::map<std::string, std::string>> attributes;
    for (const XmlElement& c : children) {
      attributes.emplace_back();
      for (const char* name : {"from", "to", "sha256", "packed"}) {
        attributes.back()[name] = c.Attribute(name);
      }
    }
    return attributes;
  };
  // Every path under files, relative to it, with '/' separators.
  auto published = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(files)) {
      names.insert(e.path().lexically_relative(files).generic_string());
    }
    return names;
  };

  // decoy.bin's .lzma is swapped for game.bin's, of the same size: the list no longer tells
  // what it holds, so it gets no delta.
  Put("decoy.bin", GameLike(6, 9));
  // Release 1 holds game.bin and decoy.bin. With no earlier publish, no delta is possible yet.
  publish(0, "3");
  // decoy.bin's .lzma now holds game.bin's content, while the list still describes decoy.bin.
  fs::copy_file(files / "game.bin.lzma", files / "decoy.bin.lzma",
                fs::copy_options::overwrite_existing);
  Put("decoy.bin", ChangeBlocks(GameLike(6, 9), 3, 7));
  // Release 2 gets a delta for game.bin. decoy.bin's delta is thrown away, because decoding its
  // published .lzma gives another file.
  const test::ChildResult second = publish(1, "3");
  EXPECT_NE(second.out.find("\ndiscarded delta decoy.bin from " + crcOf(GameLike(6, 9)) +
                            ": its published .lzma "
                            "holds another file\n"),
            std::string::npos)
      << second.out;
  // Only game.bin has a delta, from release 1's CRC.
  EXPECT_EQ(published(), (std::set<std::string>{"decoy.bin.lzma", "game.bin.lzma",
                                                "game.bin." + crc[0] + ".zst"}));

  // With release 3, the newest delta starts from release 2, and release 1 is reached by a step
  // from release 1 to release 2.
  publish(2, "3");
  const auto deltas = gameChildren("delta");
  const auto steps = gameChildren("step");
  ASSERT_EQ(deltas.size(), 1u);
  ASSERT_EQ(steps.size(), 1u);
  // The delta starts at release 2's CRC.
  EXPECT_EQ(deltas[0].at("from"), crc[1]);
  // The step runs from release 1's CRC to release 2's.
  EXPECT_EQ(steps[0].at("from"), crc[0]);
  EXPECT_EQ(steps[0].at("to"), crc[1]);
  // The step's sha256 is that of release 1's file, the file the step is applied to.
  WriteFile(scratch.string(), game[0]);
  EXPECT_EQ(steps[0].at("sha256"), test::IndependentSha256(scratch.string()));
  // Step files carry both CRCs in their names; delta files carry only the old one.
  const fs::path stepFile = files / ("game.bin." + crc[0] + "." + crc[1] + ".zst");
  const fs::path deltaFile = files / ("game.bin." + crc[1] + ".zst");
  EXPECT_EQ(steps[0].at("packed"), std::to_string(fs::file_size(stepFile)));
  EXPECT_EQ(deltas[0].at("packed"), std::to_string(fs::file_size(deltaFile)));
  // The delta from release 1 that release 2's run wrote is gone, replaced by the step.
  EXPECT_EQ(published(),
            (std::set<std::string>{"decoy.bin.lzma", "game.bin.lzma", stepFile.filename().string(),
                                   deltaFile.filename().string()}));
  // Release 1's file, the step, then the delta: release 3's file. Each is applied from a copy,
  // since applying takes the delta file.
  const fs::path player = tmp.path() / "player" / "game.bin";
  // A player at release 1 applies the step and then the delta.
  fs::create_directories(player.parent_path());
  WriteFile(player.string(), game[0]);
  for (const fs::path& zst : {stepFile, deltaFile}) {
    // Each delta is copied next to the player's file before it is applied, so the published file
    // stays in place.
    const fs::path fetched = player.parent_path() / zst.filename();
    fs::copy_file(zst, fetched);
    ApplyDelta(fetched.string(), player.string());
  }
  // Two hops take release 1 to release 3.
  EXPECT_TRUE(ReadFile(player.string()) == game[2]);

  // The dry run of release 4 names the delta it would try and the steps it would keep.
  const std::string before = ReadFile(list.string());
  // A dry run of release 4 plans the delta from release 3 and keeps the steps from release 1 to 2
  // and from release 2 to 3.
  const test::ChildResult dry = publish(3, "3", true);
  for (const std::string& line : {"try delta game.bin from " + crc[2] +
                                      " (listed only if it comes out below half of its "
                                      ".lzma)",
                                  "step game.bin from " + crc[0] + " to " + crc[1],
                                  "step game.bin from " + crc[1] + " to " + crc[2]}) {
    EXPECT_NE(dry.out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << dry.out;
  }
  // The dry run leaves the list untouched.
  EXPECT_EQ(ReadFile(list.string()), before);

  // Release 4 with one release back: the delta alone, the steps and their files gone.
  publish(3, "1");
  // With one release back, only the delta from release 3 is kept. Every step, and every step file,
  // goes away.
  const auto lastDeltas = gameChildren("delta");
  ASSERT_EQ(lastDeltas.size(), 1u);
  EXPECT_EQ(lastDeltas[0].at("from"), crc[2]);
  EXPECT_EQ(ReadFile(list.string()).find("<step"), std::string::npos);
  // Only the .lzma files and the single delta from release 3 are left.
  EXPECT_EQ(published(), (std::set<std::string>{"decoy.bin.lzma", "game.bin.lzma",
                                                "game.bin." + crc[2] + ".zst"}));
}

}  // namespace
}  // namespace kestrune

/*
 * Tests Folder, a handle on one directory through which single-component names are examined and
 * opened without following links, and the mapped reading of File::ReadMapped and FileView.
 * FolderTest's SetUp fills a temporary directory with files, a subfolder, links to them and a
 * dangling link; each fixture test opens that directory with Folder::Open and checks what Examine,
 * OpenRead and OpenFolder report for each name. The mapping tests write large generated contents
 * and compare, byte for byte, what ReadMapped hands to its callback or what FileView::Of maps.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "Platform.h"
#include "TestSupport.h"
#include "UnixSocket.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using kestrune::test::TempDir;
using kestrune::test::WriteFile;
using Kind = FolderEntry::Kind;

#ifndef _WIN32
// Links, permission bits, sockets and nanosecond times: the Windows counterparts are in
// FileAttributesWin32Test.cpp.
// A folder with one of each thing a game folder may hold, and links to them.
class FolderTest : public ::testing::Test {
 protected:
  // Every fixture test sees the same seven entries: a 7-byte file, a 0444 file, a subfolder
  // holding one file, a link to the file, a link to the subfolder and a link to nothing.
  void SetUp() override {
    WriteFile(dir.file("file"), "content");
    WriteFile(dir.file("readonly"), "kept");
    ::chmod(dir.file("readonly").c_str(), 0444);
    fs::create_directory(dir.path() / "sub");
    WriteFile(dir.file("sub/inner"), "inner");
    fs::create_symlink(dir.path() / "file", dir.path() / "file-link");
    fs::create_directory_symlink(dir.path() / "sub", dir.path() / "sub-link");
    fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  }

  // Holds the directory these entries live in for the whole test.
  TempDir dir;
};

TEST_F(FolderTest, ExamineReportsLinksAsLinksAndNeverFollowsThem) {
  const Folder folder = Folder::Open(dir.path().string());
  struct Case {
    const char* name;
    Kind kind;
    bool readOnly;
  };
  for (const Case& c : {Case{"file", Kind::File, false}, Case{"readonly", Kind::File, true},
                        Case{"sub", Kind::Directory, false}, Case{"file-link", Kind::Link, false},
                        Case{"sub-link", Kind::Link, false}, Case{"dangling", Kind::Link, false},
                        Case{"missing", Kind::Missing, false},
                        Case{"sub/inner", Kind::Missing, false}, Case{"", Kind::Missing, false}}) {
    SCOPED_TRACE(c.name);
    const FolderEntry entry = folder.Examine(c.name);
    EXPECT_EQ(entry.kind, c.kind);
    EXPECT_EQ(entry.readOnly, c.readOnly);
  }
  // A subfolder's entries are reached from the subfolder.
  EXPECT_EQ(folder.OpenFolder("sub").Examine("inner").kind, Kind::File);
}

TEST_F(FolderTest, StampIsSizeNanosecondTimeAndIdentity) {
  const std::string path = dir.file("file");
  // times[0] sets the access time and times[1] the modification time, so only the 987'654'321 ns
  // value should appear in the stamp.
  const struct timespec times[2] = {{1'600'000'000, 123'456'789}, {1'600'000'000, 987'654'321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);

  const Folder folder = Folder::Open(dir.path().string());
  const FileStamp stamp = folder.Examine("file").stamp;
  EXPECT_EQ(stamp.size, 7u);
  // The modified field is in nanoseconds since the epoch: 1'600'000'000 s times 10^9 plus
  // 987'654'321 ns gives 1'600'000'000'987'654'321.
  EXPECT_EQ(stamp.modified, 1'600'000'000'987'654'321LL);
  EXPECT_EQ(stamp.device, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(stamp.index, static_cast<std::uint64_t>(st.st_ino));
  // An open file yields the same stamp as examining its name.
  EXPECT_EQ(folder.OpenRead("file", File::Share::None).Stamp(), stamp) << "the open file's own";

  // Content of the same size and time in a new file (a replacement by rename) is another file.
  WriteFile(dir.file("twin"), "CONTENT");
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("twin").c_str(), times, 0), 0);
  // The rename puts a new file under the old name with the same 7-byte size and the same time, so
  // only the device or index can tell the two apart.
  fs::rename(dir.path() / "twin", path);
  const FileStamp replaced = folder.Examine("file").stamp;
  EXPECT_EQ(replaced.size, stamp.size);
  EXPECT_EQ(replaced.modified, stamp.modified);
  // The stamps differ, so a replaced file is noticed even when its size and time match.
  EXPECT_NE(replaced, stamp);
}

TEST_F(FolderTest, OpensOnlyWhatIsNoLinkAndOneComponent) {
  const Folder folder = Folder::Open(dir.path().string());
  File file = folder.OpenRead("file", File::Share::None);
  char buffer[16];
  EXPECT_EQ(std::string(buffer, file.Read(buffer, sizeof buffer)), "content");

  // OpenRead takes only a plain file named by one component; links, folders, missing names, paths
  // and the empty name all throw.
  for (const char* name : {"file-link", "dangling", "sub", "missing", "sub/inner", ""}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(folder.OpenRead(name, File::Share::None), SystemError);
  }
  // OpenFolder likewise refuses a linked folder, a file, a missing name, a path through "..", and
  // the empty name.
  for (const char* name : {"sub-link", "file", "missing", "sub/..", ""}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(folder.OpenFolder(name), SystemError);
  }
  // Folder::Open needs an existing directory; a missing name or a file throws.
  EXPECT_THROW(Folder::Open(dir.file("missing")), SystemError);
  EXPECT_THROW(Folder::Open(dir.file("file")), SystemError);
}

// What a scan meets that exists but can never be read, also by root: a socket.
TEST_F(FolderTest, ASocketExistsButCannotBeOpened) {
  // The socket file exists while the descriptor stays bound, up to the close below.
  const int fd = kestrune::test::BindUnixSocket(dir.path() / "socket");
  ASSERT_GE(fd, 0);

  const Folder folder = Folder::Open(dir.path().string());
  // Examine reports the socket as a File, so only the failed open shows that it cannot be read.
  EXPECT_EQ(folder.Examine("socket").kind, Kind::File);
  EXPECT_THROW(folder.OpenRead("socket", File::Share::None), SystemError);
  ::close(fd);
}

#endif  // _WIN32

TEST(FileReadMapped, HandsOverTheBytesInOrderInBoundedPieces) {
  TempDir dir;
  const std::string path = dir.file("big");
  // 40 MiB plus 4097 bytes is not a whole number of 16 MiB pieces, so a short last piece has to be
  // handed over as well.
  const std::string content = kestrune::test::Bytes((std::size_t{40} << 20) + 4097, 5);
  WriteFile(path, content);
  File file = File::OpenRead(path, File::Share::None);
  std::string seen;
  std::size_t largest = 0;
  ASSERT_TRUE(file.ReadMapped(content.size(), [&](const void* data, std::size_t length) {
    seen.append(static_cast<const char*>(data), length);
    largest = std::max(largest, length);
  }));
  // The comparison sits inside EXPECT_TRUE so that a failure does not print 40 MiB of bytes.
  EXPECT_TRUE(seen == content);
  EXPECT_EQ(largest, std::size_t{16} << 20) << "no more than a piece mapped at once";
  // A length of 0 succeeds without calling the callback at all.
  EXPECT_TRUE(file.ReadMapped(0, [](const void*, std::size_t) { FAIL() << "nothing to hand"; }));
}

TEST(FileView, MapsTheWholeFileAndReleasesItOnceMovedFrom) {
  TempDir dir;
  const std::string path = dir.file("whole");
  const std::string content = kestrune::test::Bytes((std::size_t{20} << 20) + 3, 7);
  WriteFile(path, content);
  FileView view;
  {
    File file = File::OpenRead(path, File::Share::None);
    FileView mapped = FileView::Of(file);
    // Moving out leaves the source empty, with no data and a size of 0.
    view = std::move(mapped);
    EXPECT_EQ(mapped.data(), nullptr);
    EXPECT_EQ(mapped.size(), 0u);
  }
  // The map outlives the handle it was made from.
  ASSERT_EQ(view.size(), content.size());
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(view.data()), view.size()) == content);

  // An empty file maps to no data instead of failing.
  WriteFile(dir.file("empty"), "");
  File empty = File::OpenRead(dir.file("empty"), File::Share::None);
  const FileView none = FileView::Of(empty);
  EXPECT_EQ(none.data(), nullptr);
  EXPECT_EQ(none.size(), 0u);
}

TEST(FileView, MapsAPartFromAnyOffsetAndRefusesOnePastTheEnd) {
  TempDir dir;
  const std::string content = kestrune::test::Bytes((std::size_t{3} << 20) + 5, 9);
  WriteFile(dir.file("parts"), content);
  File file = File::OpenRead(dir.file("parts"), File::Share::None);
  // Offsets off every page and allocation boundary, up to the last byte.
  for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{65537},
                                     std::uint64_t{(2 << 20) + 4095}}) {
    // The length is 700000 or whatever remains after the offset; at the last offset, 2101247,
    // 1044486 bytes remain, so 700000 is still used.
    const std::size_t length = std::min<std::size_t>(700000, content.size() - offset);
    const FileView part = FileView::Of(file, offset, length);
    ASSERT_EQ(part.size(), length);
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(part.data()), length) ==
                content.substr(offset, length))
        << offset;
  }
  // A zero-length view starting exactly at the end is allowed and is empty.
  EXPECT_EQ(FileView::Of(file, content.size(), 0).size(), 0u);
  // Eleven bytes starting 10 before the end would reach one byte past it, so the view is refused.
  EXPECT_THROW(FileView::Of(file, content.size() - 10, 11), SystemError);
  EXPECT_THROW(FileView::Of(file, content.size() + 1, 1), SystemError);
}

#ifndef _WIN32
// Another program cuts the file while it is summed: an error, not the end of the process.
TEST(FileReadMapped, AFileCutWhileMappedThrowsInsteadOfKillingTheProcess) {
  TempDir dir;
  const std::string path = dir.file("cut");
  WriteFile(path, kestrune::test::Bytes(std::size_t{20} << 20, 6));
  File file = File::OpenRead(path, File::Share::None);
  int pieces = 0;
  // volatile forces the read of the mapped byte to happen after the cut.
  volatile unsigned char sink = 0;
  EXPECT_THROW(file.ReadMapped(std::size_t{20} << 20,
                               [&](const void* data, std::size_t length) {
                                 ++pieces;
                                 // Cuts the file to 4096 bytes while the first piece is mapped, so
                                 // the piece's last byte now lies past the end of the file.
                                 ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
                                 sink = sink + static_cast<const unsigned char*>(data)[length - 1];
                               }),
               SystemError);
  // The error stops the hand-over after the first piece.
  EXPECT_EQ(pieces, 1);
  // The thread goes on mapping and reading normally.
  WriteFile(path, "whole again");
  // A new map and read on this thread still work after the failure.
  File again = File::OpenRead(path, File::Share::None);
  std::string seen;
  EXPECT_TRUE(again.ReadMapped(11, [&](const void* data, std::size_t length) {
    seen.append(static_cast<const char*>(data), length);
  }));
  EXPECT_EQ(seen, "whole again");
}

#endif  // _WIN32

}  // namespace
}  // namespace platform

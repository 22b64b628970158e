// Which failures of an unpacking blame the download (ContentRefused: another place may serve it
// right) and which are this machine's own (a full disk, a file it cannot write): those must not
// send the file to another place nor leave the place that served it.

#include "CheckedInstall.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <string>

#include "TestSupport.h"

namespace kestrune {
namespace {

void StreamBroken(const std::string&, const std::string&, const UnpackChecks&) {
  throw LzmaError(LzmaError::Kind::DataStream, "Error in data stream");
}
void DiskFull(const std::string&, const std::string&, const UnpackChecks&) {
  throw LzmaError(LzmaError::Kind::NoSpace, "Not enough free space");
}
void TargetHeld(const std::string&, const std::string&, const UnpackChecks&) {
  throw LzmaError(LzmaError::Kind::CreateOutput, "Cannot create file");
}
// Decodes to "other" where the entry vouches for "data".
void OtherBytes(const std::string&, const std::string&, const UnpackChecks& checks) {
  checks.observe("other", 5);
  checks.accept(5);
}

TEST(CheckedInstall, OnlyWhatTheDownloadHoldsIsBlamedOnIt) {
  const struct {
    const char* what;
    UnpackFunction unpack;
    bool contentRefused;
  } cases[] = {
      {"a broken stream", &StreamBroken, true},
      {"data the list does not vouch for", &OtherBytes, true},
      {"a full disk", &DiskFull, false},
      {"a target that cannot be written", &TargetHeld, false},
  };
  test::TempDir dir;
  PatchEntry entry;
  entry.filename = "a.dat";
  entry.original = "ADF3F363";  // the CRC-32 of "data"
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = dir.file("a.dat.lzma");
    test::WriteFile(source, "packed");
    bool refused = false;
    bool failed = false;
    try {
      InstallChecked(dir.path().string(), entry, source, std::nullopt, std::stop_token(), c.unpack);
    } catch (const ContentRefused&) {
      refused = failed = true;
    } catch (const std::exception&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(refused, c.contentRefused);
    EXPECT_FALSE(std::filesystem::exists(source)) << "the download goes either way";
  }
  // A download shorter or longer than the list says is the place's too.
  const std::string source = dir.file("a.dat.lzma");
  test::WriteFile(source, "packed");
  EXPECT_THROW(InstallChecked(dir.path().string(), entry, source, 99, std::stop_token(), &DiskFull),
               ContentRefused);
}

}  // namespace
}  // namespace kestrune

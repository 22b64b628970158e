// Which failures of an unpacking blame the download (ContentRefused: another place may serve it
// right) and which are this machine's own (a full disk, a file it cannot write): those must not
// send the file to another place nor leave the place that served it.

#include "CheckedInstall.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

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

// Three versions of a file, and deltas between them made by the zstd command.
class Route : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string v1 = test::Bytes(300'000, 1);
    std::string v2 = v1, v3;
    v2.replace(1000, 5000, test::Bytes(5000, 2));
    v3 = v2;
    v3.replace(200'000, 5000, test::Bytes(5000, 3));
    for (const auto& [name, bytes] : {std::pair{"v1", v1}, {"v2", v2}, {"v3", v3}}) {
      test::WriteFile(dir_.file(name), bytes);
      crc_[name] = test::IndependentCrc(dir_.file(name));
      sha_[name] = test::IndependentSha256(dir_.file(name));
    }
    test::WriteFile(dir_.file("f"), v1);
    entry_.filename = "f";
    entry_.original = crc_["v3"];
    entry_.size = v3.size();
    entry_.sha256 = sha_["v3"];
  }

  // The hop from version `from` to `to` (the last one a delta), made from version `made`.
  PatchDelta Hop(const std::string& from, const std::string& to, bool last,
                 const std::string& made) {
    PatchDelta hop{crc_[from], sha_[from], 0, last ? "" : crc_[to]};
    const std::string path = dir_.file(DeltaName("f", hop));
    test::CommandOutput("zstd -q -f --patch-from=" + Host(from) + " " + Host(made) + " -o " +
                        test::ShellQuote(test::HostPath(path)));
    hop.packed = std::filesystem::file_size(path);
    return hop;
  }
  std::string Host(const std::string& name) {
    return test::ShellQuote(test::HostPath(dir_.file(name)));
  }
  // What the folder holds besides the versions the test keeps.
  std::vector<std::string> Left() {
    std::vector<std::string> left;
    for (const auto& item : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = item.path().filename().string();
      if (name != "v1" && name != "v2" && name != "v3") left.push_back(name);
    }
    return left;
  }

  test::TempDir dir_;
  std::map<std::string, std::string> crc_, sha_;
  PatchEntry entry_;
};

TEST_F(Route, StepsAndTheDeltaApplyInTurnAndLeaveOnlyTheFile) {
  DeltaRoute route{{Hop("v1", "v2", false, "v2"), Hop("v2", "v3", true, "v3")}};
  InstallByRoute(dir_.path().string(), entry_, route, std::stop_token());
  EXPECT_EQ(test::ReadFile(dir_.file("f")), test::ReadFile(dir_.file("v3")));
  EXPECT_EQ(Left(), std::vector<std::string>{"f"});
}

TEST_F(Route, AStepThatMakesAnotherVersionIsRefusedWithTheFileAsItWas) {
  // The step claims to make v2 but makes v3: the next hop's digests of v2 catch it.
  DeltaRoute route{{Hop("v1", "v2", false, "v3"), Hop("v2", "v3", true, "v3")}};
  EXPECT_THROW(InstallByRoute(dir_.path().string(), entry_, route, std::stop_token()),
               ContentRefused);
  EXPECT_EQ(test::ReadFile(dir_.file("f")), test::ReadFile(dir_.file("v1")));
  EXPECT_EQ(Left(), std::vector<std::string>{"f"});
}

}  // namespace
}  // namespace kestrune

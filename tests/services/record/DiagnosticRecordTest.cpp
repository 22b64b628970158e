// The diagnostic record as a file: its runs, its bound, and that it never fails its writer.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Platform.h"
#include "TestSupport.h"
#include "http/HttpError.h"
#include "record/DiagnosticRecord.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::Lines;

// The lines of the record, each without its time ("2026-12-13 16:22:28Z ").
std::vector<std::string> Untimed(const fs::path& file) {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(test::ReadFile(file.string()))) {
    lines.push_back(line.rfind("=== ", 0) == 0 ? "=== " + line.substr(25) : line.substr(21));
  }
  return lines;
}

class DiagnosticRecordTest : public ::testing::Test {
 protected:
  ~DiagnosticRecordTest() override {
    record::End();
    record::SetListener(nullptr);
  }
  fs::path File() const { return tmp.path() / record::kFileName; }
  test::TempDir tmp;
};

TEST_F(DiagnosticRecordTest, ARunIsItsHeaderAndItsLinesEachOnOneLine) {
  record::Begin(tmp.path().string(), "KestruneUpdater 3 in /games/x");
  record::Write(record::Kind::Fetch, "GET http://h/a: HTTP 200, 5 bytes");
  record::Write(record::Kind::Failure, "two\r\nlines\tand a \x01 byte");
  record::Write(record::Kind::Outcome, "status code 4: All files were successfully updated!");
  // A C1 control a terminal would act on, then text whose cut falls inside a character.
  std::string cyrillic =
      "\xC2\x9B"
      "a";
  for (int i = 0; i < 1500; ++i) cyrillic += "\xD1\x8F";
  record::Write(record::Kind::Step, cyrillic);
  record::End();
  record::Write(record::Kind::Step, "after the end: not in the file");

  std::vector<std::string> lines = Untimed(File());
  ASSERT_EQ(lines.size(), 5u);
  // Cut after a whole character, the C1 control escaped.
  std::string cut = "step    \\xC2\\x9Ba";
  while (cut.size() + 2 <= 8 + 2048) cut += "\xD1\x8F";
  EXPECT_TRUE(lines[4] == cut + "...") << lines[4].size() << " bytes, not " << cut.size() + 3;
  lines.pop_back();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "=== KestruneUpdater 3 in /games/x",
                       "fetch   GET http://h/a: HTTP 200, 5 bytes",
                       "FAILED  two: lines\\x09and a \\x01 byte",
                       "outcome status code 4: All files were successfully updated!",
                   }));
  const std::string first = Lines(test::ReadFile(File().string()))[1];
  EXPECT_TRUE(first.size() > 21 && first[4] == '-' && first[19] == 'Z') << first;
}

// Many runs of many lines: the file keeps the last runs, each cut at its bound, and the
// outcome of a run that was cut still goes in.
TEST_F(DiagnosticRecordTest, StaysWithinItsBoundOverManyRuns) {
  const std::string filler(200, 'x');
  for (int run = 0; run < 12; ++run) {
    record::Begin(tmp.path().string(), "run " + std::to_string(run));
    const int lines = run % 2 == 0 ? 3 : 5000;  // 5000 lines of 200 bytes are past the bound
    for (int i = 0; i < lines; ++i) record::Write(record::Kind::Step, filler);
    record::Write(record::Kind::Outcome, "end of run " + std::to_string(run));
    record::End();
    EXPECT_LE(fs::file_size(File()), record::kKeptRuns * (record::kMaxRunBytes + 1024));
  }
  std::vector<std::string> headers, outcomes;
  int cuts = 0;
  for (const std::string& line : Untimed(File())) {
    if (line.rfind("=== ", 0) == 0) headers.push_back(line);
    if (line.rfind("outcome", 0) == 0) outcomes.push_back(line);
    if (line.find("the rest of this run's lines are left out") != std::string::npos) ++cuts;
  }
  EXPECT_EQ(headers, (std::vector<std::string>{"=== run 7", "=== run 8", "=== run 9", "=== run 10",
                                               "=== run 11"}));
  EXPECT_EQ(outcomes.size(), 5u);
  EXPECT_EQ(outcomes.back(), "outcome end of run 11");
  EXPECT_EQ(cuts, 3) << "runs 7, 9 and 11";
}

// Past the bound, failures and outcomes still go in; the line that says so goes in once.
TEST_F(DiagnosticRecordTest, ARunCutAtItsBoundStillSaysWhyAndHowItEnded) {
  record::Begin(tmp.path().string(), "run");
  for (int i = 0; i < 3000; ++i) record::Write(record::Kind::Fetch, std::string(200, 'x'));
  record::Write(record::Kind::Failure, "a.txt: not updated");
  record::Write(record::Kind::Outcome, "status code 2");
  record::End();
  const std::vector<std::string> lines = Untimed(File());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[lines.size() - 3].rfind("step    the rest of this run's lines are left out", 0),
            0u);
  EXPECT_EQ(lines[lines.size() - 2], "FAILED  a.txt: not updated");
  EXPECT_EQ(lines.back(), "outcome status code 2");
  EXPECT_LE(fs::file_size(File()), record::kMaxRunBytes + 1024);
}

// While another launcher holds the record, a run is appended to it, nothing trimmed away.
TEST_F(DiagnosticRecordTest, ASecondLauncherAppendsWithoutTrimming) {
  for (int run = 0; run < 5; ++run) {
    record::Begin(tmp.path().string(), "run " + std::to_string(run));
    record::End();
  }
  const platform::FileLock first =
      platform::FileLock::Acquire((File().string() + ".lock"), std::chrono::milliseconds(0));
  ASSERT_TRUE(first.isLocked());
  record::Begin(tmp.path().string(), "second launcher");
  record::Write(record::Kind::Step, "its line");
  record::End();
  EXPECT_EQ(Untimed(File()),
            (std::vector<std::string>{"=== run 0", "=== run 1", "=== run 2", "=== run 3",
                                      "=== run 4", "=== second launcher", "step    its line"}));
}

// What is no record (a file grown by another hand, a part of a run) is dropped at the start.
TEST_F(DiagnosticRecordTest, KeepsOnlyWholeRunsOfAnEarlierFile) {
  test::WriteFile(File().string(),
                  "garbage without a header\n=== 2026-01-01 00:00:00Z old run\n"
                  "2026-01-01 00:00:00Z step    kept");
  record::Begin(tmp.path().string(), "new run");
  record::End();
  EXPECT_EQ(Untimed(File()),
            (std::vector<std::string>{"=== old run", "step    kept", "=== new run"}));
}

// A record that cannot be kept: the writer goes on, and the listener still sees every line.
TEST_F(DiagnosticRecordTest, OneThatCannotBeWrittenFailsNothing) {
  std::vector<std::string> seen;
  record::SetListener([&seen](record::Kind, const std::string& text) { seen.push_back(text); });
  fs::create_directories(File());  // a folder where the file belongs
  record::Begin(tmp.path().string(), "run");
  record::Write(record::Kind::Failure, "seen");
  record::Begin((tmp.path() / "missing" / "folder").string(), "run");
  record::Write(record::Kind::Step, "seen too");
  EXPECT_EQ(seen, (std::vector<std::string>{"seen", "seen too"}));
  EXPECT_TRUE(fs::is_directory(File()));
}

TEST(DiagnosticRecordText, KeepsNoSecretAndEscapesWhatTheNetworkSent) {
  const std::map<std::string, std::string> urls = {
      {"http://user:secret@host:8080/pts/Settings.xml", "http://host:8080/pts/Settings.xml"},
      {"https://host/list.xml?token=abc#x", "https://host/list.xml?..."},
      {"http://host/a@b/c.lzma", "http://host/a@b/c.lzma"},
      {"http://host/\x1b[2Jx", "http://host/\\x1B[2Jx"},
  };
  for (const auto& [url, shown] : urls) EXPECT_EQ(record::UrlForRecord(url), shown) << url;
  EXPECT_EQ(record::Excerpt("ok\\ \xd0\xaf\n"), "ok\\x5C \\xD0\\xAF\\x0A");
  EXPECT_EQ(record::Excerpt(std::string(100, 'a'), 10), "aaaaaaaaaa...");
}

TEST(DiagnosticRecordText, AReasonSaysWhatEndedIt) {
  const auto reason = [](auto error) { return record::Reason(std::make_exception_ptr(error)); };
  EXPECT_EQ(reason(HttpError(HttpError::Kind::Protocol, "HTTP/1.1 404 Not Found", 404)),
            "HTTP 404 Not Found");
  EXPECT_EQ(reason(HttpError(HttpError::Kind::Transport, "Socket Error # 111\r\nConnection refused",
                             0, {}, 111)),
            "Socket Error # 111: Connection refused");
  EXPECT_EQ(reason(std::runtime_error("disk full")), "disk full");
  EXPECT_EQ(record::Reason(std::make_exception_ptr(42)), "an unknown error");
}

}  // namespace
}  // namespace kestrune

// The rate cap: a token bucket on a clock of the test's own, then a real capped download.

#include "http/RateCap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "HttpTestSupport.h"
#include "NginxServer.h"
#include "TestSupport.h"
#include "http/DownloadPool.h"
#include "http/HttpClient.h"

namespace kestrune {
namespace {

using http::RateCap;
using std::chrono::milliseconds;

// Bytes a greedy reader gets through the cap in `seconds`, taking `piece` bytes whenever it may
// and waiting as told otherwise.
std::int64_t GreedyReader(RateCap& cap, std::int64_t piece, double seconds) {
  RateCap::Clock::time_point now{};
  const auto end = now + std::chrono::duration_cast<RateCap::Clock::duration>(
                             std::chrono::duration<double>(seconds));
  std::int64_t taken = 0;
  while (now < end) {
    if (cap.Take(piece, now)) {
      taken += piece;
      now += std::chrono::microseconds(10);
    } else {
      const milliseconds wait = cap.Wait(now);
      EXPECT_GT(wait.count(), 0);
      now += wait;
    }
  }
  return taken;
}

TEST(RateCap, HoldsTheRateOverTenSecondsWithinAFewPercent) {
  struct Case {
    std::int64_t rate;
    std::int64_t piece;
  };
  for (const Case c : {Case{16000, 16384}, Case{800000, 16384}, Case{2000000, 1024},
                       Case{5000000, 16384}, Case{100000000, 16384}}) {
    RateCap cap;
    cap.SetRate(c.rate);
    const double got = static_cast<double>(GreedyReader(cap, c.piece, 10.0));
    const double expected = 10.0 * static_cast<double>(c.rate);
    // The last piece may run the bucket into a debt that only the time after repays.
    EXPECT_LE(got, expected * 1.02 + static_cast<double>(c.piece)) << c.rate;
    EXPECT_GE(got, expected * 0.98) << c.rate;
  }
}

TEST(RateCap, NoCapTakesEverythingAndANewRateCountsAtOnce) {
  RateCap cap;
  const RateCap::Clock::time_point t0{};
  EXPECT_TRUE(cap.Take(std::int64_t{1} << 40, t0));
  EXPECT_EQ(cap.Wait(t0), milliseconds(0));
  cap.SetRate(100000);
  // The bucket holds a tenth of a second's worth; a larger piece runs it into debt, which the
  // next piece waits for.
  EXPECT_TRUE(cap.Take(30000, t0));
  EXPECT_FALSE(cap.Take(1, t0));
  EXPECT_EQ(cap.Wait(t0), milliseconds(201));
  EXPECT_FALSE(cap.Take(1, t0 + milliseconds(200)));
  // An idle second never fills it past what it holds.
  EXPECT_TRUE(cap.Take(10000, t0 + std::chrono::seconds(2)));
  EXPECT_FALSE(cap.Take(1, t0 + std::chrono::seconds(2)));
  cap.SetRate(0);
  EXPECT_TRUE(cap.Take(1, t0 + std::chrono::seconds(1)));
}

// The most libcurl hands over at once: the last piece may go on in debt.
constexpr double kPiece = 32768;

class CappedNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.path() / "www");
    for (int i = 0; i < 3; ++i) {
      bodies_.push_back(test::Bytes(64 << 10, 40 + i));
      test::WriteFile(dir_.file("www/f" + std::to_string(i)), bodies_.back());
    }
    nginx_.emplace(dir_.path(), test::NginxServer::Options{.root = dir_.path() / "www"});
    ASSERT_TRUE(nginx_->running()) << "nginx did not start";
  }

  test::TempDir dir_;
  std::vector<std::string> bodies_;
  std::optional<test::NginxServer> nginx_;
};

// Never faster than the cap, whatever the machine; a held transfer is not idle, so an idle
// limit far below the run's length does not end it.
TEST_F(CappedNginx, APoolNeverGoesFasterThanItsCapAndIsNotIdleWhileHeld) {
  DownloadPool pool(4);
  pool.SetTimeoutsForTest(milliseconds(5000), milliseconds(300));
  pool.SetMaxRate(64000);
  std::vector<DownloadJob> jobs;
  for (std::size_t i = 0; i < bodies_.size(); ++i) {
    jobs.push_back({i, nginx_->Url("/f" + std::to_string(i)), dir_.file("f" + std::to_string(i))});
  }
  test::JobList list(jobs);
  DownloadPool::Events events = list.Events();
  const std::vector<std::exception_ptr>& errors = list.errors;
  const auto start = std::chrono::steady_clock::now();
  pool.Run(events);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_FALSE(errors[i]) << i;
    EXPECT_TRUE(test::ReadFile(jobs[i].path) == bodies_[i]) << i;
  }
  // 192 KiB at 64 kB/s, less the bucket's first tenth of a second and the last piece's debt.
  EXPECT_GE(seconds, (3.0 * (64 << 10) - 6400 - kPiece) / 64000.0 * 0.97);
}

TEST_F(CappedNginx, AClientNeverGoesFasterThanItsCap) {
  HttpClient client;
  client.SetTimeoutsForTest(milliseconds(5000), milliseconds(300));
  client.SetMaxRate(40000);
  std::ostringstream out;
  const auto start = std::chrono::steady_clock::now();
  client.GetToStream(nginx_->Url("/f0"), out);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(out.str() == bodies_[0]);
  EXPECT_GE(seconds, ((64 << 10) - 4000 - kPiece) / 40000.0 * 0.97);
}

// A transfer abandoned while the cap holds it leaves its connection's handle fit for the next
// job, which is not held for it.
TEST_F(CappedNginx, AJobAbandonedWhileHeldLeavesTheNextJobFree) {
  test::WriteFile(dir_.file("www/big"), test::Bytes(1 << 20, 9));
  DownloadPool pool(1);
  pool.SetTimeoutsForTest(milliseconds(5000), milliseconds(3000));
  pool.SetMaxRate(16000);
  std::vector<DownloadJob> jobs = {{0, nginx_->Url("/big"), dir_.file("big")},
                                   {1, nginx_->Url("/f0"), dir_.file("f0")}};
  test::JobList list(jobs);
  DownloadPool::Events events = list.Events();
  const std::vector<std::exception_ptr>& errors = list.errors;
  events.progress = [&](std::int64_t received, std::int64_t) {
    // Past its first piece the bucket is in debt: the job is held when it is abandoned.
    if (list.next == 1 && received > 0) pool.Abandon(0);
  };
  events.started = [&](const DownloadJob& job) {
    // A handle left paused would hold the next job until its idle limit, at every attempt.
    if (job.id == 1) pool.SetMaxRate(0);
  };
  pool.Run(events);
  EXPECT_TRUE(errors[0]) << "abandoned";
  EXPECT_FALSE(errors[1]);
  EXPECT_TRUE(test::ReadFile(dir_.file("f0")) == bodies_[0]);
}

}  // namespace
}  // namespace kestrune

// DownloadPool against scripted loopback servers: connections used and kept, bodies streamed
// into files, resume, retry and Disconnect.

#include "http/DownloadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "ConcurrentServer.h"
#include "HttpTestSupport.h"
#include "NginxServer.h"
#include "Platform.h"
#include "Sockets.h"
#include "TestSupport.h"
#include "http/CurlHandlesForTest.h"
#include "http/HttpClient.h"

#ifndef _WIN32
#include "ResourceLimit.h"
#include "SmallFileSystem.h"
#endif

namespace kestrune {
namespace {

using std::chrono::milliseconds;
using test::ConcurrentServer;
using test::LoopbackConnection;
using test::Request;

// Hands out `jobs` in order and keeps every event as it came.
struct Recorder {
  // Handed out by next in index order; tests give each job an id equal to its index, since results
  // and log are read back by id.
  std::vector<DownloadJob> jobs;
  // How many jobs next has returned; once it equals jobs.size(), next answers NoMore.
  std::size_t handedOut = 0;
  std::vector<std::string> log;  // "started 3", "finished 3"
  // Keyed by job id; emplace fails on a second finished event for the same job, which the test
  // reports.
  std::map<std::size_t, DownloadResult> results;
  // Each (received, expected) pair as progress reported it, for checks that received never passes
  // expected.
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;

  // The callbacks capture this, so the Recorder must outlive the Run it is passed to. Only next,
  // started, progress and finished are set; tests add others to the copy they get back.
  DownloadPool::Events Events() {
    DownloadPool::Events e;
    e.next = [this]() -> DownloadPool::Next {
      if (handedOut == jobs.size()) return DownloadPool::NoMore{};
      return jobs[handedOut++];
    };
    e.started = [this](const DownloadJob& job) {
      log.push_back("started " + std::to_string(job.id));
    };
    e.progress = [this](std::int64_t received, std::int64_t expected) {
      progress.emplace_back(received, expected);
    };
    // Checks that the result belongs to the job it is reported with, and records it once.
    e.finished = [this](const DownloadJob& job, const DownloadResult& result) {
      EXPECT_EQ(job.id, result.id);
      log.push_back("finished " + std::to_string(job.id));
      EXPECT_TRUE(results.emplace(job.id, result).second) << "finished twice: " << job.id;
    };
    return e;
  }
};

// Gives the message of an exception_ptr for failure output, or "none" for an empty one.
std::string ErrorText(const std::exception_ptr& error) {
  if (!error) return "none";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Rethrows to read the HttpError kind; any other exception adds a test failure and returns
// Protocol, so the caller's comparison goes on.
HttpError::Kind KindOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    return e.kind();
  } catch (...) {
  }
  ADD_FAILURE() << "not an HttpError: " << ErrorText(error);
  return HttpError::Kind::Protocol;
}

// symlink_status does not follow links, so a link whose target is gone still counts as existing.
bool Exists(const std::string& path) {
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

// Twenty bodies over four slots: the pool must open exactly four connections, keep them for later
// jobs, and have no more than four requests open at once.
TEST(DownloadPoolConnections, TwentyJobsOverFourSlotsUseFourKeptConnections) {
  std::vector<std::string> bodies;
  // Sizes grow by 7919 bytes per job from 20000, so every body has a different length.
  for (unsigned i = 0; i < 20; ++i) bodies.push_back(test::Bytes(20000 + 7919 * i, i));
  std::atomic<int> inFlight{0};
  std::atomic<int> mostInFlight{0};
  ConcurrentServer server([&](LoopbackConnection& c, const Request& r) {
    // Counts requests being answered right now; the loop below raises mostInFlight to this count
    // unless another thread has already set a larger one.
    int now = ++inFlight;
    // compare_exchange_weak reloads seen on failure, so the loop ends once mostInFlight is at
    // least now.
    for (int seen = mostInFlight; now > seen && !mostInFlight.compare_exchange_weak(seen, now);) {
    }
    // Long enough that the four first requests are all open at once.
    c.Sleep(milliseconds(50));
    --inFlight;
    // The path is "/fN"; dropping the first two characters leaves the job number N.
    const std::size_t i = std::stoul(r.path.substr(2));
    c.Send(test::FileAnswer(r, bodies[i], "\"v1\""));
    return true;
  });
  test::TempDir dir;
  Recorder run;
  for (std::size_t i = 0; i < bodies.size(); ++i)
    run.jobs.push_back(
        {i, server.Url("/f" + std::to_string(i)), dir.file("f" + std::to_string(i)), 0});

  DownloadPool pool(4);
  pool.Run(run.Events());

  // Four accepted connections for twenty jobs shows the connections are kept between jobs rather
  // than opened per job.
  EXPECT_EQ(server.Connections(), 4);
  EXPECT_EQ(mostInFlight.load(), 4);
  std::set<int> used;
  for (const Request& r : server.Requests()) used.insert(r.connection);
  // Each of the four connections carried at least one request.
  EXPECT_EQ(used.size(), 4u);
  ASSERT_EQ(run.results.size(), bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const DownloadResult& result = run.results[i];
    EXPECT_FALSE(result.error) << ErrorText(result.error);
    // Nothing failed, so no job was retried.
    EXPECT_EQ(result.attempts, 1);
    EXPECT_EQ(result.bytesReceived, static_cast<std::int64_t>(bodies[i].size()));
    EXPECT_EQ(test::ReadFile(run.jobs[i].path), bodies[i]) << i;
    // A finished job leaves only its final file: the partial and the resume record beside it are
    // gone.
    EXPECT_FALSE(Exists(PartialPath(run.jobs[i].path)));
    EXPECT_FALSE(Exists(ResumeRecordPath(run.jobs[i].path)));
  }
  // Each job's events come in order: started, then finished once.
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    auto started = std::find(run.log.begin(), run.log.end(), "started " + std::to_string(i));
    auto finished = std::find(run.log.begin(), run.log.end(), "finished " + std::to_string(i));
    // Comparing iterators into the same log checks the order of the two entries.
    EXPECT_LT(started, finished) << i;
  }
  ASSERT_FALSE(run.progress.empty());
  for (auto [received, expected] : run.progress) EXPECT_LE(received, expected);
}

// With one slot the jobs run one after another, each started only once the previous one finished,
// all over a single kept connection.
TEST(DownloadPoolConnections, OneSlotFetchesOneAfterTheOtherOverOneConnection) {
  const std::string body = test::Bytes(100000, 3);
  ConcurrentServer server([&](LoopbackConnection& c, const Request& r) {
    c.Send(test::FileAnswer(r, body, "\"v1\""));
    return true;
  });
  test::TempDir dir;
  Recorder run;
  for (std::size_t i = 0; i < 5; ++i)
    run.jobs.push_back({i, server.Url("/f"), dir.file("f" + std::to_string(i)), 0});
  DownloadPool pool(1);
  pool.Run(run.Events());
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(run.log, (std::vector<std::string>{"started 0", "finished 0", "started 1", "finished 1",
                                               "started 2", "finished 2", "started 3", "finished 3",
                                               "started 4", "finished 4"}));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(test::ReadFile(run.jobs[i].path), body);
}

// next answers Later until a thread sets posted and calls Wakeup; the run must ask again at once
// rather than after its idle interval, and it calls service while it waits.
TEST(DownloadPoolConnections, LaterWaitsForWakeupThenServiceAndNextRunAgain) {
  ConcurrentServer server([&](LoopbackConnection& c, const Request& r) {
    c.Send(test::FileAnswer(r, "late body", "\"v1\""));
    return true;
  });
  test::TempDir dir;
  DownloadPool pool(2);
  std::atomic<bool> posted{false};
  // Set once the job is handed out; from then on next says Later until the job has finished, then
  // NoMore to end the run.
  bool handed = false;
  // Counts service calls over the run.
  int services = 0;
  std::vector<std::string> finished;
  std::jthread poster;
  DownloadPool::Events e;
  e.service = [&] { ++services; };
  e.next = [&]() -> DownloadPool::Next {
    if (handed)
      return finished.empty() ? DownloadPool::Next{DownloadPool::Later{}}
                              : DownloadPool::Next{DownloadPool::NoMore{}};
    if (!posted) {
      // The poster starts at the first Later only: a default jthread is not joinable, and it
      // becomes joinable once it holds a thread.
      if (!poster.joinable())
        poster = std::jthread([&] {
          std::this_thread::sleep_for(milliseconds(100));
          // posted is set before Wakeup, so the call to next that follows the wakeup sees it and
          // hands out the job.
          posted = true;
          pool.Wakeup();
        });
      return DownloadPool::Later{};
    }
    handed = true;
    return DownloadJob{7, server.Url("/late"), dir.file("late"), 0};
  };
  e.finished = [&](const DownloadJob& job, const DownloadResult& result) {
    EXPECT_FALSE(result.error) << ErrorText(result.error);
    finished.push_back(std::to_string(job.id));
  };
  const auto start = std::chrono::steady_clock::now();
  pool.Run(e);
  // Without the Wakeup the run would idle ten seconds before asking again.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(finished, std::vector<std::string>{"7"});
  // service ran more than once during the run, not only at its start.
  EXPECT_GE(services, 2);
  EXPECT_EQ(test::ReadFile(dir.file("late")), "late body");
}

// Sends the head and `sent` bytes of `body`, then holds the connection until the client goes.
bool HoldAfter(LoopbackConnection& c, const std::string& body, std::size_t sent) {
  // Content-Length announces the whole body, so the client sees an unfinished transfer rather than
  // an end.
  c.Send("HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body.substr(0, sent));
  c.WaitForClientClose(milliseconds(20000));
  // false lets the server close its side once the client has gone.
  return false;
}

// Two jobs, each held after 50000 of 200000 bytes; a Disconnect from another thread must end both
// at once and keep what arrived for a later resume.
TEST(DownloadPoolDisconnect, DuringATransferEndsRunAtOnceAndKeepsThePartial) {
  const std::string body = test::Bytes(200000, 5);
  ConcurrentServer server(
      [&](LoopbackConnection& c, const Request&) { return HoldAfter(c, body, 50000); });
  test::TempDir dir;
  DownloadPool pool(2);
  Recorder run;
  run.jobs = {{0, server.Url("/a"), dir.file("a"), 0}, {1, server.Url("/b"), dir.file("b"), 0}};
  std::promise<void> receiving;
  std::atomic<bool> told{false};
  auto events = run.Events();
  events.progress = [&](std::int64_t received, std::int64_t) {
    // Each server sends only 50000 bytes, so 100000 is reached only once both jobs have theirs:
    // progress counts bytes over the whole run. exchange makes sure set_value runs only once.
    if (received >= 100000 && !told.exchange(true)) receiving.set_value();
  };
  // The canceller calls Disconnect from its own thread while Run is blocked on the two held
  // transfers.
  std::jthread canceller([&, f = receiving.get_future()]() mutable {
    f.wait();
    pool.Disconnect();
  });
  const auto start = std::chrono::steady_clock::now();
  pool.Run(events);
  // Ten seconds is well below the servers' twenty-second hold, so the run was ended by Disconnect,
  // not by the servers giving up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_EQ(run.results.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Disconnect ends each transfer as a closed connection.
    EXPECT_EQ(KindOf(run.results[i].error), HttpError::Kind::ConnectionClosed);
    // The partial holds exactly the bytes that arrived, a record beside it allows a resume, and no
    // final file was made.
    EXPECT_EQ(test::ReadFile(PartialPath(run.jobs[i].path)), body.substr(0, 50000));
    EXPECT_TRUE(Exists(ResumeRecordPath(run.jobs[i].path)));
    EXPECT_FALSE(Exists(run.jobs[i].path));
  }
}

// When finished throws, Run must end every other transfer and rethrow; otherwise the /held
// transfer would wait twenty seconds.
TEST(DownloadPoolDisconnect, AnEventThatThrowsEndsEveryTransferAndPropagates) {
  const std::string body = test::Bytes(200000, 6);
  std::atomic<bool> heldClosed{false};
  ConcurrentServer server([&](LoopbackConnection& c, const Request& r) {
    if (r.path == "/held") {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
             body.substr(0, 1000));
      // WaitForClientClose tells whether the client closed within the limit; the test reads the
      // flag after Run.
      heldClosed = c.WaitForClientClose(milliseconds(20000));
      return false;
    }
    c.Send(test::FileAnswer(r, "quick", "\"v1\""));
    return true;
  });
  test::TempDir dir;
  DownloadPool pool(2);
  Recorder run;
  run.jobs = {{0, server.Url("/held"), dir.file("held"), 0},
              {1, server.Url("/quick"), dir.file("quick"), 0}};
  auto events = run.Events();
  events.finished = [](const DownloadJob&, const DownloadResult&) {
    throw std::runtime_error("from the caller");
  };
  const auto start = std::chrono::steady_clock::now();
  // The exception thrown in finished reaches the caller of Run with its own type.
  EXPECT_THROW(pool.Run(events), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The held transfer was ended with the run: its connection is closed.
  for (int i = 0; i < 250 && !heldClosed; ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(heldClosed);
  // The held job's partial stays, as after any failed transfer.
  EXPECT_TRUE(Exists(PartialPath(run.jobs[0].path)));
  // The pool is usable again.
  Recorder again;
  again.jobs = {{2, server.Url("/quick"), dir.file("again"), 0}};
  // A new Run on the same pool, with a fresh Recorder, must work normally after the exception.
  pool.Run(again.Events());
  EXPECT_EQ(test::ReadFile(dir.file("again")), "quick");
}

// Two transfers held after 1000 bytes: one announces 2 MiB, the other 100000 bytes. While running,
// only the long one has a resume record; after Disconnect both have one, so a short body gets its
// record only when it fails.
TEST(DownloadPoolDisconnect, ALongBodyHasItsRecordAtOnceAShortOneWhenItFails) {
  const std::string longBody = test::Bytes(2 << 20, 7);
  const std::string shortBody = test::Bytes(100000, 8);
  ConcurrentServer server([&](LoopbackConnection& c, const Request& r) {
    return HoldAfter(c, r.path == "/long" ? longBody : shortBody, 1000);
  });
  test::TempDir dir;
  DownloadPool pool(2);
  Recorder run;
  run.jobs = {{0, server.Url("/long"), dir.file("long"), 0},
              {1, server.Url("/short"), dir.file("short"), 0}};
  auto events = run.Events();
  std::optional<std::pair<bool, bool>> whileRunning;
  events.progress = [&](std::int64_t received, std::int64_t) {
    // Fires once both jobs have their 1000 bytes, since progress sums over the run; once
    // whileRunning is set, later calls return at once.
    if (received < 2000 || whileRunning) return;
    whileRunning.emplace(Exists(ResumeRecordPath(run.jobs[0].path)),
                         Exists(ResumeRecordPath(run.jobs[1].path)));
    // Disconnect is called from inside the event that looked at the records.
    pool.Disconnect();
  };
  pool.Run(events);
  ASSERT_TRUE(whileRunning);
  EXPECT_TRUE(whileRunning->first);
  EXPECT_FALSE(whileRunning->second);
  for (const DownloadJob& job : run.jobs) {
    // The first 18 bytes are the record's header line, "kestrune-resume 1" and its newline;
    // WriteRecord below writes the same header.
    EXPECT_EQ(test::ReadFile(ResumeRecordPath(job.path)).substr(0, 18), "kestrune-resume 1\n");
    // Each partial holds exactly the 1000 body bytes its server sent.
    EXPECT_EQ(std::filesystem::file_size(PartialPath(job.path)), 1000u);
  }
}

// A Disconnect with no run going is kept for the next Run, which ends before asking next even
// once; the Run after that is normal again.
TEST(DownloadPoolDisconnect, BeforeRunMakesTheNextRunEndAtOnce) {
  DownloadPool pool(2);
  pool.Disconnect();
  int asked = 0;
  DownloadPool::Events e;
  e.next = [&]() -> DownloadPool::Next {
    ++asked;
    return DownloadPool::NoMore{};
  };
  pool.Run(e);
  EXPECT_EQ(asked, 0);
  // Only that one: the run after asks again.
  pool.Run(e);
  EXPECT_EQ(asked, 1);
}

TEST(DownloadPoolSetUp, AHandleThatCannotBeMadeLeavesNoneBehind) {
  struct Disarm {
    // Resetting to 0 in a destructor disarms the fault when the test ends, even when an ASSERT
    // returns early.
    ~Disarm() { http::FailHandleForTest(0); }
  } disarm;
  // Live easy and multi handle counts before the loop, so leaks show as differences.
  const http::LiveHandles before = http::LiveHandlesForTest();
  // Four slots: the multi handle and four easy handles, the third of them made half-way.
  for (int nth = 1; nth <= 5; ++nth) {
    http::FailHandleForTest(nth);
    // test::Failure hands back the HttpError that the lambda threw; the pool never finishes
    // construction.
    HttpError e = test::Failure([] { DownloadPool pool(4); });
    EXPECT_EQ(e.kind(), HttpError::Kind::Transport) << nth;
    EXPECT_EQ(e.socketError(), 0) << nth;
    const http::LiveHandles after = http::LiveHandlesForTest();
    // Every handle made before the failure was released again.
    EXPECT_EQ(after.easy, before.easy) << nth;
    EXPECT_EQ(after.multi, before.multi) << nth;
  }
  // Past the last handle of the set-up the fault is not reached.
  http::FailHandleForTest(6);
  {
    DownloadPool pool(4);
    // While the pool lives it holds four easy handles, one per slot.
    EXPECT_EQ(http::LiveHandlesForTest().easy, before.easy + 4);
  }
  // The destructor releases them all, easy and multi.
  EXPECT_EQ(http::LiveHandlesForTest().easy, before.easy);
  EXPECT_EQ(http::LiveHandlesForTest().multi, before.multi);
}

// The first answer to /f0 sets a cookie and breaks off at 20000 bytes; the retry on a new
// connection and the two later jobs on the other slots must all send that cookie.
TEST(DownloadPoolCookies,
     OneAnswersCookieGoesWithLaterRequestsOfEverySlotAfterAgentAndBeforeRange) {
  const std::string body = test::Bytes(50000, 8);
  const std::size_t cut = 20000;
  std::atomic<bool> cutOnce{false};
  ConcurrentServer server([&](LoopbackConnection& c, const Request& r) {
    // exchange gives the cut answer to the first /f0 request only; the resumed one gets the normal
    // FileAnswer.
    if (r.path == "/f0" && !cutOnce.exchange(true)) {
      c.Send("HTTP/1.1 200 OK\r\nSet-Cookie: s=1; Path=/\r\nETag: \"v1\"\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, cut));
      // false closes the connection after 20000 of 50000 bytes, which the pool treats as a cut
      // transfer to resume.
      return false;
    }
    // Long enough that the two later jobs are in flight at once.
    if (r.path != "/f0") c.Sleep(milliseconds(50));
    c.Send(test::FileAnswer(r, body, "\"v1\""));
    return true;
  });
  test::TempDir dir;
  std::vector<DownloadJob> jobs;
  for (std::size_t i = 0; i < 3; ++i)
    jobs.push_back({i, server.Url("/f" + std::to_string(i)), dir.file("f" + std::to_string(i)), 0});
  // The first job alone, and the two others once it is done.
  std::size_t handedOut = 0;
  bool firstDone = false;
  DownloadPool::Events e;
  // Hands out job 0, then Later until its finished event has run, then jobs 1 and 2 together, then
  // NoMore.
  e.next = [&]() -> DownloadPool::Next {
    if (handedOut == jobs.size()) return DownloadPool::NoMore{};
    if (handedOut == 1 && !firstDone) return DownloadPool::Later{};
    return jobs[handedOut++];
  };
  e.finished = [&](const DownloadJob& job, const DownloadResult& result) {
    EXPECT_FALSE(result.error) << job.id << ": " << ErrorText(result.error);
    if (job.id == 0) firstDone = true;
  };
  DownloadPool pool(2);
  // One 10 ms pause before the retry keeps the test quick.
  pool.SetRetryPausesForTest({milliseconds(10)});
  pool.Run(e);

  const std::string start = " HTTP/1.1\r\nHost: " + server.Url("").substr(7) +
                            "\r\nAccept: " + HttpClient::kAccept +
                            "\r\nUser-Agent: " + HttpClient::kDefaultUserAgent + "\r\n";
  auto requests = server.Requests();
  // /f0 cut, /f0 resumed, then /f1 and /f2.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].raw, "GET /f0" + start + "\r\n");
  // In a resumed request the Cookie comes after User-Agent, then Range from the cut, then If-Range
  // with the tag of the first answer.
  EXPECT_EQ(requests[1].raw, "GET /f0" + start + "Cookie: s=1\r\nRange: bytes=" +
                                 std::to_string(cut) + "-\r\nIf-Range: \"v1\"\r\n\r\n");
  std::set<int> connections;
  for (std::size_t i = 2; i < 4; ++i) {
    // The later jobs carry the cookie but no Range, since they start fresh.
    EXPECT_EQ(requests[i].raw, "GET " + requests[i].path + start + "Cookie: s=1\r\n\r\n");
    connections.insert(requests[i].connection);
  }
  // The two later requests came on two connections, so the cookie reached more than one slot.
  EXPECT_EQ(connections.size(), 2u);
  for (const DownloadJob& job : jobs) EXPECT_EQ(test::ReadFile(job.path), body) << job.id;
}

// The record an earlier run leaves beside a partial, written here by hand.
void WriteRecord(const std::string& path, const std::string& url, const std::string& validator,
                 std::size_t length) {
  // The record's form: a header line, then url, validator and length lines, each ended by a
  // newline.
  test::WriteFile(ResumeRecordPath(path), "kestrune-resume 1\nurl " + url + "\nvalidator " +
                                              validator + "\nlength " + std::to_string(length) +
                                              "\n");
}

// Runs one job on the given pool and returns its result; results[job.id] makes a default result
// when none was reported, which the EXPECT on the size flags.
DownloadResult RunOne(DownloadPool& pool, const DownloadJob& job) {
  Recorder run;
  run.jobs = {job};
  pool.Run(run.Events());
  EXPECT_EQ(run.results.size(), 1u);
  return run.results[job.id];
}

class DownloadPoolResume : public ::testing::Test {
 protected:
  // One short retry pause, so a resumed attempt does not wait for the pool's own pauses.
  void SetUp() override { pool.SetRetryPausesForTest({milliseconds(10)}); }
  const std::string body = test::Bytes(300000, 11);
  const std::size_t cut = 180000;  // 60 %
  test::TempDir dir;
  // One slot: each resume case here is about a single job.
  DownloadPool pool{1};
};

// The first connection sends 180000 bytes and closes; the retry asks for the rest with the first
// answer's ETag and appends it to the partial.
TEST_F(DownloadPoolResume, CutTransferIsRetriedWithRangeAndTheRestAppended) {
  ConcurrentServer server([&](LoopbackConnection& c, const Request& r) {
    if (r.connection == 0) {
      c.Send("HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body.substr(0, cut));
      return false;
    }
    c.Send(test::FileAnswer(r, body, "\"v1\""));
    return true;
  });
  const DownloadJob job{0, server.Url("/big"), dir.file("big"), 0};
  DownloadResult result = RunOne(pool, job);
  EXPECT_FALSE(result.error) << ErrorText(result.error);
  EXPECT_EQ(result.attempts, 2);
  EXPECT_EQ(result.resumedFrom, static_cast<std::int64_t>(cut));
  // bytesReceived counts both attempts of this run: 180000 + 120000 = 300000.
  EXPECT_EQ(result.bytesReceived, static_cast<std::int64_t>(body.size()));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].range, "");
  EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(cut) + "-");
  EXPECT_EQ(requests[1].ifRange, "\"v1\"");
  EXPECT_EQ(test::ReadFile(job.path), body);
  EXPECT_FALSE(Exists(PartialPath(job.path)));
  EXPECT_FALSE(Exists(ResumeRecordPath(job.path)));
}

// A partial and record left by an earlier run, with a date as validator: the first request already
// resumes, sending that date as If-Range.
TEST_F(DownloadPoolResume, PartialOfAnEarlierRunIsContinuedByLastModified) {
  const std::string date = "Tue, 08 Dec 2026 10:00:00 GMT";
  ConcurrentServer server([&](LoopbackConnection& c, const Request& r) {
    EXPECT_EQ(r.ifRange, date);
    c.Send(test::Response("HTTP/1.1 206 Partial Content", body.substr(cut),
                          "Content-Range: bytes " + std::to_string(cut) + "-" +
                              std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
                              "\r\n"));
    return true;
  });
  const DownloadJob job{0, server.Url("/big"), dir.file("big"), 0};
  test::WriteFile(PartialPath(job.path), body.substr(0, cut));
  WriteRecord(job.path, job.url, date, body.size());
  DownloadResult result = RunOne(pool, job);
  EXPECT_FALSE(result.error) << ErrorText(result.error);
  EXPECT_EQ(result.resumedFrom, static_cast<std::int64_t>(cut));
  // Only this run's bytes count: 300000 - 180000 = 120000, while resumedFrom shows where it began.
  EXPECT_EQ(result.bytesReceived, static_cast<std::int64_t>(body.size() - cut));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].range, "bytes=" + std::to_string(cut) + "-");
  EXPECT_EQ(test::ReadFile(job.path), body);
}

// A partial and a record that are of no use: the job asks for the whole body at once.
struct StartOverCase {
  std::string name;
  // Leaves the partial (of `cut` bytes of stale content) and its record beside `path`.
  std::function<void(const std::string& path, const std::string& url, std::size_t length,
                     const std::string& elsewhere)>
      prepare;
  bool elsewhereMustStay = false;  // the partial is a link to `elsewhere`, never written
};

void PrintTo(const StartOverCase& c, std::ostream* os) {
  *os << c.name;
}

class DownloadPoolStartOver : public ::testing::TestWithParam<StartOverCase> {};

// Its size, 180000, is where a resume would start: the refusal cases below expect Range
// bytes=180000-.
const std::string kStale = test::Bytes(180000, 99);

// Each case leaves a partial and a record that must not be used: the pool asks for the whole body
// without Range or If-Range and keeps no stale byte.
TEST_P(DownloadPoolStartOver, RequestsTheWholeBodyAndLeavesNoStaleByte) {
  const std::string body = test::Bytes(300000, 12);
  ConcurrentServer server([&](LoopbackConnection& c, const Request& r) {
    c.Send(test::FileAnswer(r, body, "\"v1\""));
    return true;
  });
  test::TempDir dir;
  const DownloadJob job{0, server.Url("/big"), dir.file("big"), 0};
  const std::string elsewhere = dir.file("elsewhere");
  test::WriteFile(elsewhere, kStale);
  // prepare writes the partial and record beside job.path, or links the partial to elsewhere.
  GetParam().prepare(job.path, job.url, body.size(), elsewhere);
  DownloadPool pool(1);
  DownloadResult result = RunOne(pool, job);
  EXPECT_FALSE(result.error) << ErrorText(result.error);
  EXPECT_EQ(result.resumedFrom, 0);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].range, "");
  EXPECT_EQ(server.Requests()[0].ifRange, "");
  EXPECT_EQ(test::ReadFile(job.path), body);
  // A linked partial must not be written through: elsewhere still holds the stale bytes.
  EXPECT_EQ(test::ReadFile(elsewhere), kStale);
  // The final file is a regular file, not the link that was left as the partial.
  EXPECT_FALSE(std::filesystem::is_symlink(job.path));
}

const StartOverCase kStartOverCases[] = {
    StartOverCase{"NoRecord",
                  [](const std::string& path, const std::string&, std::size_t, const std::string&) {
                    // A partial without a record is never resumed.
                    test::WriteFile(PartialPath(path), kStale);
                  }},
    StartOverCase{"OtherUrl",
                  [](const std::string& path, const std::string& url, std::size_t length,
                     const std::string&) {
                    test::WriteFile(PartialPath(path), kStale);
                    // A record for another URL does not fit this job.
                    WriteRecord(path, url + "x", "\"v1\"", length);
                  }},
    StartOverCase{"DamagedRecord",
                  [](const std::string& path, const std::string& url, std::size_t length,
                     const std::string&) {
                    test::WriteFile(PartialPath(path), kStale);
                    WriteRecord(path, url, "\"v1\"", length);
                    // Dropping the last three bytes cuts the final newline and two digits off the
                    // length line.
                    std::string bytes = test::ReadFile(ResumeRecordPath(path));
                    test::WriteFile(ResumeRecordPath(path), bytes.substr(0, bytes.size() - 3));
                  }},
    StartOverCase{"WeakTagInRecord",
                  [](const std::string& path, const std::string& url, std::size_t length,
                     const std::string&) {
                    test::WriteFile(PartialPath(path), kStale);
                    // A weak tag in the record is not used to resume.
                    WriteRecord(path, url, "W/\"v1\"", length);
                  }},
    StartOverCase{
        "PartialLargerThanRecord",
        [](const std::string& path, const std::string& url, std::size_t, const std::string&) {
          test::WriteFile(PartialPath(path), kStale);
          // The record's length, 179999, is one byte less than the 180000-byte partial.
          WriteRecord(path, url, "\"v1\"", kStale.size() - 1);
        }},
#ifndef _WIN32
    StartOverCase{"PartialIsASymlink",
                  [](const std::string& path, const std::string& url, std::size_t length,
                     const std::string& elsewhere) {
                    // The partial is a symbolic link to a file the pool must leave as it is.
                    std::filesystem::create_symlink(elsewhere, PartialPath(path));
                    WriteRecord(path, url, "\"v1\"", length);
                  },
                  true},
#endif
    StartOverCase{"PartialIsAHardLink",
                  [](const std::string& path, const std::string& url, std::size_t length,
                     const std::string& elsewhere) {
                    // A hard link shares its content with elsewhere, so writing into the partial
                    // would change that file too.
                    std::filesystem::create_hard_link(elsewhere, PartialPath(path));
                    WriteRecord(path, url, "\"v1\"", length);
                  },
                  true},
};

INSTANTIATE_TEST_SUITE_P(Partials, DownloadPoolStartOver, ::testing::ValuesIn(kStartOverCases),
                         [](const auto& info) { return info.param.name; });

// Answers that refuse to continue the partial, after a request that asked to.
struct RefusalCase {
  std::string name;
  std::function<std::string(const Request&, const std::string& body, std::size_t cut)> answer;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class DownloadPoolRefusedRange : public ::testing::TestWithParam<RefusalCase> {};

// Each request with Range gets the case's refusal; one without gets the whole body under a new
// tag, "v2". The pool must end with the whole body, resumedFrom 0, and no record left.
TEST_P(DownloadPoolRefusedRange, RestartsCleanAndEndsWithTheWholeBody) {
  const std::string body = test::Bytes(300000, 13);
  const std::size_t cut = 180000;
  ConcurrentServer server([&](LoopbackConnection& c, const Request& r) {
    if (!r.range.empty()) {
      c.Send(GetParam().answer(r, body, cut));
    } else {
      c.Send(test::FileAnswer(r, body, "\"v2\""));
    }
    return true;
  });
  test::TempDir dir;
  const DownloadJob job{0, server.Url("/big"), dir.file("big"), 0};
  test::WriteFile(PartialPath(job.path), kStale);
  WriteRecord(job.path, job.url, "\"v1\"", body.size());
  DownloadPool pool(1);
  DownloadResult result = RunOne(pool, job);
  EXPECT_FALSE(result.error) << ErrorText(result.error);
  EXPECT_EQ(result.resumedFrom, 0);
  // At least one request: whether a second, plain request follows depends on the refusal.
  ASSERT_GE(server.Requests().size(), 1u);
  // The first request did try to resume, from the partial's size with the record's tag.
  EXPECT_EQ(server.Requests()[0].range, "bytes=180000-");
  EXPECT_EQ(server.Requests()[0].ifRange, "\"v1\"");
  EXPECT_EQ(test::ReadFile(job.path), body);
  EXPECT_FALSE(Exists(ResumeRecordPath(job.path)));
}

// A 206 carrying body bytes from through to, both inclusive, with of as the complete length.
std::string Partial(const std::string& body, std::size_t from, std::size_t to, std::size_t of) {
  return test::Response("HTTP/1.1 206 Partial Content", body.substr(from, to - from + 1),
                        "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) +
                            "/" + std::to_string(of) + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DownloadPoolRefusedRange,
    ::testing::Values(
        // The server ignores Range, or the validator changed: the whole body comes as a 200.
        RefusalCase{"WholeBodyIgnoringRange",
                    [](const Request& r, const std::string& body, std::size_t) {
                      // With honourRange false, a 200 with the whole body even though Range was
                      // asked.
                      return test::FileAnswer(r, body, "\"v2\"", false);
                    }},
        RefusalCase{"ValidatorChanged",
                    [](const Request& r, const std::string& body, std::size_t) {
                      // The tag is now "v2", so If-Range "v1" no longer matches and FileAnswer
                      // sends a 200.
                      return test::FileAnswer(r, body, "\"v2\"");
                    }},
        RefusalCase{"RangeFromElsewhere",
                    [](const Request&, const std::string& body, std::size_t cut) {
                      // Starts one byte before the partial's end: 179999 instead of 180000.
                      return Partial(body, cut - 1, body.size() - 1, body.size());
                    }},
        RefusalCase{"RangeShortOfTheEnd",
                    [](const Request&, const std::string& body, std::size_t cut) {
                      // Ends at 299998, one byte short of the last.
                      return Partial(body, cut, body.size() - 2, body.size());
                    }},
        RefusalCase{"OtherCompleteLength",
                    [](const Request&, const std::string& body, std::size_t cut) {
                      // Claims a complete length of 300001, not the 300000 the record holds.
                      return Partial(body + "x", cut, body.size(), body.size() + 1);
                    }},
        RefusalCase{"UnknownCompleteLength",
                    [](const Request&, const std::string& body, std::size_t cut) {
                      return test::Response("HTTP/1.1 206 Partial Content", body.substr(cut),
                                            "Content-Range: bytes " + std::to_string(cut) + "-" +
                                                std::to_string(body.size() - 1) + "/*\r\n");
                    }},
        RefusalCase{"NoContentRange",
                    [](const Request&, const std::string& body, std::size_t cut) {
                      return test::Response("HTTP/1.1 206 Partial Content", body.substr(cut));
                    }},
        RefusalCase{"NotSatisfiable",
                    [](const Request&, const std::string& body, std::size_t) {
                      return test::Response(
                          "HTTP/1.1 416 Range Not Satisfiable", "",
                          "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n");
                    }}),
    [](const auto& info) { return info.param.name; });

// The bound 299999 counts the kept 180000 bytes and the new 120000 together, 300000 in all, so the
// job fails without a retry and before any new byte is written.
TEST_F(DownloadPoolResume, MaxBodySizeBoundsKeptAndNewBytesTogether) {
  ConcurrentServer server([&](LoopbackConnection& c, const Request& r) {
    c.Send(test::FileAnswer(r, body, "\"v1\""));
    return true;
  });
  const DownloadJob job{0, server.Url("/big"), dir.file("big"),
                        static_cast<std::int64_t>(body.size() - 1)};
  test::WriteFile(PartialPath(job.path), body.substr(0, cut));
  WriteRecord(job.path, job.url, "\"v1\"", body.size());
  DownloadResult result = RunOne(pool, job);
  EXPECT_EQ(KindOf(result.error), HttpError::Kind::MaxBodySize);
  EXPECT_EQ(result.attempts, 1);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].range, "bytes=" + std::to_string(cut) + "-");
  EXPECT_FALSE(Exists(job.path));
  // Nothing past the bound was written.
  EXPECT_EQ(test::ReadFile(PartialPath(job.path)), body.substr(0, cut));
}

// With the bound at exactly 300000 the same resume fits.
TEST_F(DownloadPoolResume, MaxBodySizeOfTheWholeBodyStillFits) {
  ConcurrentServer server([&](LoopbackConnection& c, const Request& r) {
    c.Send(test::FileAnswer(r, body, "\"v1\""));
    return true;
  });
  const DownloadJob job{0, server.Url("/big"), dir.file("big"),
                        static_cast<std::int64_t>(body.size())};
  test::WriteFile(PartialPath(job.path), body.substr(0, cut));
  WriteRecord(job.path, job.url, "\"v1\"", body.size());
  DownloadResult result = RunOne(pool, job);
  EXPECT_FALSE(result.error) << ErrorText(result.error);
  EXPECT_EQ(test::ReadFile(job.path), body);
}

// What the first answer to a job is, and whether the job asks again.
struct FirstAnswerCase {
  std::string name;
  std::function<bool(LoopbackConnection&)> answer;  // as a handler: false closes
  bool retried = false;
  HttpError::Kind kind = HttpError::Kind::Protocol;  // of the failure when not retried
  // The status of the HttpError when not retried; 0 where the failure has none.
  int status = 0;
};

void PrintTo(const FirstAnswerCase& c, std::ostream* os) {
  *os << c.name;
}

class DownloadPoolRetry : public ::testing::TestWithParam<FirstAnswerCase> {};

// The first request gets the case's answer and every later one the whole body; the cases expect a
// second attempt after transport failures and server errors, and none after 404, 403 or a body
// announced past the bound.
TEST_P(DownloadPoolRetry, RetriesTransportFailuresAndServerErrorsOnly) {
  const FirstAnswerCase& param = GetParam();
  const std::string body = test::Bytes(50000, 21);
  std::atomic<int> requests{0};
  ConcurrentServer server([&](LoopbackConnection& c, const Request& r) {
    // requests++ == 0 is true for the first request only, across all connections.
    if (requests++ == 0) return param.answer(c);
    c.Send(test::FileAnswer(r, body, "\"v1\""));
    return true;
  });
  test::TempDir dir;
  DownloadPool pool(2);
  pool.SetRetryPausesForTest({milliseconds(10)});
  // Shortened timeouts let the stalled case fail well before its server's twenty-second hold.
  pool.SetTimeoutsForTest(std::chrono::seconds(5), milliseconds(300));
  // The 100000 bound lets the 50000-byte body through but not the 999999999 that AnnouncedTooLarge
  // announces.
  const DownloadJob job{0, server.Url("/f"), dir.file("f"), 100000};
  DownloadResult result = RunOne(pool, job);
  if (param.retried) {
    EXPECT_FALSE(result.error) << ErrorText(result.error);
    EXPECT_EQ(result.attempts, 2);
    EXPECT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(test::ReadFile(job.path), body);
  } else {
    ASSERT_TRUE(result.error);
    EXPECT_EQ(KindOf(result.error), param.kind) << ErrorText(result.error);
    try {
      std::rethrow_exception(result.error);
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), param.status);
    }
    EXPECT_EQ(result.attempts, 1);
    EXPECT_EQ(server.Requests().size(), 1u);
    // A failed job leaves no final file.
    EXPECT_FALSE(Exists(job.path));
  }
}

// As a handler answer: sends and keeps the connection open.
bool Send(LoopbackConnection& c, const std::string& bytes) {
  c.Send(bytes);
  return true;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DownloadPoolRetry,
    ::testing::Values(
        FirstAnswerCase{"ServiceUnavailable",
                        [](LoopbackConnection& c) {
                          return Send(c,
                                      test::Response("HTTP/1.1 503 Service Unavailable", "busy"));
                        },
                        true},
        FirstAnswerCase{"InternalServerError",
                        [](LoopbackConnection& c) {
                          return Send(c, test::Response("HTTP/1.1 500 Internal Server Error", ""));
                        },
                        true},
        FirstAnswerCase{"ResetBeforeTheHead",
                        [](LoopbackConnection& c) {
                          c.Reset();
                          return false;
                        },
                        true},
        FirstAnswerCase{"ClosedWithoutAnswer", [](LoopbackConnection&) { return false; }, true},
        FirstAnswerCase{"StalledPastTheIdleLimit",
                        [](LoopbackConnection& c) {
                          // Announces 50000 bytes, sends three, then goes quiet until the client
                          // gives up.
                          c.Send("HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\nabc");
                          c.WaitForClientClose(milliseconds(20000));
                          return false;
                        },
                        true},
        FirstAnswerCase{"NotFound",
                        [](LoopbackConnection& c) {
                          return Send(c, test::Response("HTTP/1.1 404 Not Found", "gone"));
                        },
                        false, HttpError::Kind::Protocol, 404},
        FirstAnswerCase{"Forbidden",
                        [](LoopbackConnection& c) {
                          return Send(c, test::Response("HTTP/1.1 403 Forbidden", ""));
                        },
                        false, HttpError::Kind::Protocol, 403},
        FirstAnswerCase{"AnnouncedTooLarge",
                        [](LoopbackConnection& c) {
                          return Send(c, "HTTP/1.1 200 OK\r\nContent-Length: 999999999\r\n\r\n");
                        },
                        false, HttpError::Kind::MaxBodySize, 0}),
    [](const auto& info) { return info.param.name; });

// Every answer is 502: the pool stops after kRetries retries and reports the last failure as
// Protocol.
TEST(DownloadPoolRetryBound, GivesUpAfterTheLastRetryWithTheLastFailure) {
  ConcurrentServer server([&](LoopbackConnection& c, const Request&) {
    c.Send(test::Response("HTTP/1.1 502 Bad Gateway", ""));
    return true;
  });
  test::TempDir dir;
  DownloadPool pool(1);
  // Tiny pauses keep the many attempts quick.
  pool.SetRetryPausesForTest({milliseconds(1), milliseconds(2), milliseconds(3)});
  DownloadResult result = RunOne(pool, {0, server.Url("/f"), dir.file("f"), 0});
  EXPECT_EQ(result.attempts, DownloadPool::kRetries + 1);
  EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(DownloadPool::kRetries + 1));
  EXPECT_EQ(KindOf(result.error), HttpError::Kind::Protocol);
}

// A 503 or 429 with Retry-After (seconds, or an HTTP date) is asked again no sooner than it
// says, whatever pause the pool would take otherwise; the wait is in the record's fetch line.
TEST(DownloadPoolRetryBound, ARetryAfterIsWaitedFor) {
  // Formats a time as an HTTP date in UTC, the form a Retry-After may take instead of seconds.
  const auto HttpDate = [](std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &t);
#else
    gmtime_r(&t, &utc);
#endif
    char text[40];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return std::string(text);
  };
  const struct {
    const char* status;
    std::function<std::string()> retryAfter;
  } cases[] = {
      {"503 Service Unavailable", [] { return std::string("1"); }},
      {"429 Too Many Requests", [] { return std::string("1"); }},
      // Two seconds ahead to the second: at least one second from when it is read.
      {"503 Service Unavailable",
       [&] { return HttpDate(std::chrono::system_clock::now() + std::chrono::seconds(2)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> asked;
    // Stamps each request's arrival; the first gets the case's status with Retry-After, the second
    // the body.
    ConcurrentServer server([&](LoopbackConnection& conn, const Request&) {
      std::size_t count = 0;
      {
        std::lock_guard lock(mutex);
        asked.push_back(std::chrono::steady_clock::now());
        count = asked.size();
      }
      if (count == 1) {
        conn.Send(test::Response(std::string("HTTP/1.1 ") + c.status, "",
                                 "Retry-After: " + c.retryAfter() + "\r\n"));
      } else {
        conn.Send(test::Response("HTTP/1.1 200 OK", "body"));
      }
      return true;
    });
    test::TempDir dir;
    DownloadPool pool(1);
    // With a 1 ms pause of its own, a wait near a second can only come from Retry-After.
    pool.SetRetryPausesForTest({milliseconds(1)});
    Recorder run;
    run.jobs = {{0, server.Url("/f"), dir.file("f"), 0}};
    std::vector<milliseconds> waits;
    DownloadPool::Events events = run.Events();
    // Records the pause carried by each waiting event.
    events.waiting = [&waits](const DownloadJob&, milliseconds pause) { waits.push_back(pause); };
    pool.Run(events);
    const DownloadResult result = run.results[0];
    EXPECT_FALSE(result.error) << ErrorText(result.error);
    // The wait as it begins, then its end as the request goes out again.
    ASSERT_EQ(waits.size(), 2u);
    // Spread over as long again.
    EXPECT_GE(waits[0], milliseconds(950));
    EXPECT_LE(waits[0], milliseconds(4000));
    EXPECT_EQ(waits[1], milliseconds(0));
    ASSERT_EQ(asked.size(), 2u);
    // Measured at the server: the second request came at least 950 ms after the first, so the wait
    // really happened and was not only reported.
    EXPECT_GE(asked[1] - asked[0], milliseconds(950));
    EXPECT_EQ(test::ReadFile(dir.file("f")), "body");
  }
}

// A job another place can serve ends at its first failure, for the caller to go there: no retry,
// no wait for a Retry-After, and no long wait for an answer once the pool bounds it.
TEST(DownloadPoolRetryBound, AJobServedElsewhereEndsAtItsFirstFailure) {
  // Set after Run so the /silent handler, which sleeps until then, can return and the server's
  // destructor can join its thread.
  std::atomic<bool> released{false};
  ConcurrentServer server([&](LoopbackConnection& c, const Request& r) {
    if (r.path == "/busy") {
      c.Send(test::Response("HTTP/1.1 503 Service Unavailable", "", "Retry-After: 30\r\n"));
    } else {
      // Says nothing until the test ends.
      while (!released) c.Sleep(milliseconds(20));
    }
    return false;
  });
  test::TempDir dir;
  DownloadPool pool(2);
  // The /silent job fails once 300 ms pass without a first answer.
  pool.FirstAnswerBound = milliseconds(300);
  Recorder run;
  // The last field, true, marks both jobs as served elsewhere.
  run.jobs = {{0, server.Url("/busy"), dir.file("busy"), 0, true},
              {1, server.Url("/silent"), dir.file("silent"), 0, true}};
  std::vector<std::size_t> waited;
  DownloadPool::Events events = run.Events();
  events.waiting = [&waited](const DownloadJob& job, milliseconds) { waited.push_back(job.id); };
  pool.Run(events);
  released = true;
  // No waiting event at all, though /busy asked for a 30-second Retry-After.
  EXPECT_TRUE(waited.empty());
  EXPECT_EQ(run.results[0].attempts, 1);
  EXPECT_EQ(KindOf(run.results[0].error), HttpError::Kind::Protocol);
  EXPECT_EQ(run.results[1].attempts, 1);
  // The silent server's time-out comes back as a Transport failure.
  EXPECT_EQ(KindOf(run.results[1].error), HttpError::Kind::Transport) << "timed out";
}

// Abandon from an event ends that job alone, as a closed connection with its partial kept.
TEST(DownloadPoolDisconnect, AnAbandonedJobEndsAloneAndKeepsItsPartial) {
  const std::string body = test::Bytes(200000, 21);
  std::atomic<bool> released{false};
  ConcurrentServer server([&](LoopbackConnection& c, const Request& r) {
    if (r.path == "/fast") {
      c.Send(test::Response("HTTP/1.1 200 OK", "fast"));
      return false;
    }
    // Half the body, then nothing until the test ends.
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body.substr(0, body.size() / 2));
    while (!released) c.Sleep(milliseconds(20));
    return false;
  });
  test::TempDir dir;
  DownloadPool pool(2);
  Recorder run;
  // The slow one first, so that it runs when the fast one ends.
  run.jobs = {{0, server.Url("/slow"), dir.file("slow"), 0},
              {1, server.Url("/fast"), dir.file("fast"), 0}};
  DownloadPool::Events events = run.Events();
  // Keeps the Recorder's finished so results and log are still filled, then adds the Abandon.
  const auto finished = events.finished;
  events.finished = [&](const DownloadJob& job, const DownloadResult& result) {
    finished(job, result);
    // Job 0 is still in the middle of its body when job 1 finishes; Abandon(0) from inside the
    // event must end it without waiting for its server.
    if (job.id == 1) pool.Abandon(0);
  };
  pool.Run(events);
  // Lets the /slow handler's loop end so the server can be destroyed.
  released = true;
  EXPECT_FALSE(run.results[1].error) << ErrorText(run.results[1].error);
  EXPECT_EQ(KindOf(run.results[0].error), HttpError::Kind::ConnectionClosed);
  EXPECT_EQ(run.results[0].attempts, 1) << "an abandoned job is not retried";
  EXPECT_FALSE(Exists(dir.file("slow")));
  EXPECT_TRUE(Exists(PartialPath(dir.file("slow"))));
}

#ifndef _WIN32
// A refused write comes from a lowered RLIMIT_FSIZE, which Windows does not have.
TEST(DownloadPoolRetryBound, AWriteFailureIsNotRetried) {
  // 300000 bytes, three times the file-size limit set below.
  const std::string body = test::Bytes(300000, 22);
  ConcurrentServer server([&](LoopbackConnection& c, const Request& r) {
    c.Send(test::FileAnswer(r, body, "\"v1\""));
    return true;
  });
  test::TempDir dir;
  DownloadPool pool(1);
  pool.SetRetryPausesForTest({milliseconds(1)});
  DownloadResult result;
  {
    test::ResourceLimit limit(RLIMIT_FSIZE, 100000);
    result = RunOne(pool, {0, server.Url("/f"), dir.file("f"), 0});
  }
  ASSERT_TRUE(result.error);
  // The failure is a platform SystemError, not an HttpError, and the job is not asked for again.
  EXPECT_THROW(std::rethrow_exception(result.error), platform::SystemError);
  EXPECT_EQ(result.attempts, 1);
  EXPECT_EQ(server.Requests().size(), 1u);
}
#endif

#ifndef _WIN32
// A body without a bound (a list entry without its sizes) that never ends stops while the file
// system keeps its reserve, rather than filling it; the small file system is a tmpfs mounted
// for the test.
TEST(DownloadPoolRetryBound, AnUnboundBodyStopsAtTheFileSystemsReserve) {
  test::TempDir dir;
  const std::filesystem::path small = dir.path() / "small";
  // 32 MiB; the reserve checked below is 1 % of it, 335544 bytes.
  const std::uint64_t capacity = std::uint64_t{32} << 20;
  const test::SmallFileSystem fileSystem(small, capacity);
  if (!fileSystem.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  ConcurrentServer server([&](LoopbackConnection& c, const Request&) {
    c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // "10000" is the chunk size in hex, 65536 bytes, which sent adds on each round.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
    // Twice the file system at most, so that a client without the reserve still ends.
    for (std::uint64_t sent = 0; sent < 2 * capacity && c.TrySend(chunk); sent += 0x10000) {
    }
    return false;
  });
  DownloadPool pool(1);
  pool.SetRetryPausesForTest({milliseconds(1)});
  const std::string path = (small / "endless.dat.lzma").string();
  // With a bound of 0 the job sets no limit of its own, so only the reserve can stop it.
  const DownloadResult result = RunOne(pool, {0, server.Url("/endless"), path, 0});

  ASSERT_TRUE(result.error);
  // Running short of space is a StreamWrite failure, and it is not retried.
  EXPECT_EQ(KindOf(result.error), HttpError::Kind::StreamWrite) << ErrorText(result.error);
  EXPECT_EQ(ErrorText(result.error).rfind("Not enough free space for \"" + PartialPath(path), 0),
            0u)
      << ErrorText(result.error);
  EXPECT_EQ(result.attempts, 1);
  // The partial stays after a failure: what it took is what the run took.
  const std::uint64_t reserve = capacity / 100;
  EXPECT_GE(platform::FreeSpace(PartialPath(path)), reserve);
  // The partial got within 2 MiB of the reserve: more than 33554432 - 335544 - 2097152 = 31121736
  // bytes.
  EXPECT_GT(std::filesystem::file_size(PartialPath(path)),
            capacity - reserve - (std::uint64_t{2} << 20));
}
#endif

// One job meets a 503 on each try, with 150 ms pauses, while the other slot fetches six small
// files; the busy job finishes last, after kBusyRetries retries.
TEST(DownloadPoolRetryBound, OtherSlotsWorkOnWhileOnePauses) {
  ConcurrentServer server([&](LoopbackConnection& c, const Request& r) {
    if (r.path == "/busy")
      c.Send(test::Response("HTTP/1.1 503 Service Unavailable", ""));
    else
      c.Send(test::FileAnswer(r, "small " + r.path, "\"v1\""));
    return true;
  });
  test::TempDir dir;
  DownloadPool pool(2);
  pool.SetRetryPausesForTest({milliseconds(150)});
  Recorder run;
  run.jobs.push_back({0, server.Url("/busy"), dir.file("busy"), 0});
  for (std::size_t i = 1; i <= 6; ++i)
    run.jobs.push_back(
        {i, server.Url("/s" + std::to_string(i)), dir.file("s" + std::to_string(i)), 0});
  pool.Run(run.Events());
  ASSERT_EQ(run.results.size(), 7u);
  EXPECT_EQ(run.log.back(), "finished 0");
  for (std::size_t i = 1; i <= 6; ++i) {
    EXPECT_FALSE(run.results[i].error);
    EXPECT_EQ(test::ReadFile(run.jobs[i].path), "small /s" + std::to_string(i));
  }
  EXPECT_EQ(run.results[0].attempts, DownloadPool::kBusyRetries + 1)
      << "a busy server is asked again more often than a broken one";
}

// The first answer breaks off at 70000 bytes and the retry pause is a minute; a Disconnect during
// that pause ends the run at once, with one attempt and the partial kept.
TEST(DownloadPoolDisconnect, DuringAPauseEndsRunAtOnceAndKeepsThePartial) {
  const std::string body = test::Bytes(200000, 23);
  std::promise<void> cut;
  ConcurrentServer server([&](LoopbackConnection& c, const Request&) {
    c.Send("HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body.substr(0, 70000));
    // Only one request is expected, so the promise is set once.
    cut.set_value();
    return false;
  });
  test::TempDir dir;
  DownloadPool pool(2);
  pool.SetRetryPausesForTest({std::chrono::seconds(60)});
  std::jthread canceller([&, f = cut.get_future()]() mutable {
    f.wait();
    // Long enough for the pool to see the close and begin its pause.
    std::this_thread::sleep_for(milliseconds(200));
    pool.Disconnect();
  });
  const DownloadJob job{0, server.Url("/f"), dir.file("f"), 0};
  const auto start = std::chrono::steady_clock::now();
  DownloadResult result = RunOne(pool, job);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(KindOf(result.error), HttpError::Kind::ConnectionClosed);
  EXPECT_EQ(result.attempts, 1);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(test::ReadFile(PartialPath(job.path)), body.substr(0, 70000));
  EXPECT_TRUE(Exists(ResumeRecordPath(job.path)));
}

// Hostile or failing answers, the same on every connection: the pool ends each job with the
// very failure HttpClient raises for the same answer.
struct SameFailureCase {
  std::string name;
  std::string answer;  // "" closes the connection without a word
};

void PrintTo(const SameFailureCase& c, std::ostream* os) {
  *os << c.name;
}

class DownloadPoolSameFailure : public ::testing::TestWithParam<SameFailureCase> {};

// The same server answers a plain HttpClient first and the pool after, both bounded to 1000 body
// bytes; the pool's error must match the client's in every field.
TEST_P(DownloadPoolSameFailure, AsHttpClientRaisesIt) {
  const std::string answer = GetParam().answer;
  ConcurrentServer server([&](LoopbackConnection& c, const Request&) {
    // The empty answer closes at once; every answer closes after it is sent, on both the client's
    // and the pool's connections.
    if (answer.empty()) return false;
    c.Send(answer);
    return false;
  });
  HttpClient client;
  client.MaxBodySize = 1000;
  HttpError expected = test::Failure([&] {
    std::ostringstream out;
    client.GetToStream(server.Url("/f"), out);
  });

  test::TempDir dir;
  DownloadPool pool(1);
  // Cases the pool retries, like the 503 every time, end after short pauses with the failure of
  // the last attempt.
  pool.SetRetryPausesForTest({milliseconds(1)});
  DownloadResult result = RunOne(pool, {0, server.Url("/f"), dir.file("f"), 1000});
  ASSERT_TRUE(result.error);
  try {
    std::rethrow_exception(result.error);
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), expected.kind());
    EXPECT_STREQ(e.what(), expected.what());
    EXPECT_EQ(e.status(), expected.status());
    EXPECT_EQ(e.body(), expected.body());
    EXPECT_EQ(e.socketError(), expected.socketError());
  } catch (...) {
    ADD_FAILURE() << "not an HttpError: " << ErrorText(result.error);
  }
  // No final file after any of these failures.
  EXPECT_FALSE(Exists(dir.file("f")));
}

// 7d0 in hex is 2000 bytes, twice the bound; Content-Length 1001 passes it by one; the NotHttp
// line is the greeting of another protocol.
INSTANTIATE_TEST_SUITE_P(
    Answers, DownloadPoolSameFailure,
    ::testing::Values(
        SameFailureCase{"SwitchingProtocols",
                        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"},
        SameFailureCase{"OverlongHeaderLine",
                        "HTTP/1.1 200 OK\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\n"},
        SameFailureCase{"BrokenChunk",
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"},
        SameFailureCase{"ChunkedPastTheBound",
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" +
                            std::string(2000, 'x') + "\r\n0\r\n\r\n"},
        SameFailureCase{"AnnouncedPastTheBound", "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n"},
        SameFailureCase{"NotHttp", "SSH-2.0-OpenSSH_9.2\r\n"},
        SameFailureCase{"CutHead", "HTTP/1.1 200 OK\r\nContent-Le"},
        SameFailureCase{"CutBody", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\nabc"},
        SameFailureCase{"ClosedAtOnce", ""},
        SameFailureCase{"NotFoundWithBody", test::Response("HTTP/1.1 404 Not Found", "<p>gone</p>",
                                                           "Content-Type: text/html\r\n")},
        SameFailureCase{"ServerErrorEveryTime",
                        test::Response("HTTP/1.1 503 Service Unavailable", "later")}),
    [](const auto& info) { return info.param.name; });

// Passes one request on to 127.0.0.1:port with "Connection: close" and sends back the answer:
// all of it, or the head and the first `cut` body bytes, and then closes.
bool Relay(LoopbackConnection& c, const Request& r, int port, std::optional<std::size_t> cut) {
  const test::SocketHandle fd = test::OpenTcpSocket();
  const sockaddr_in addr = test::LoopbackAddress(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    test::CloseSocket(fd);
    return false;
  }
  // r.raw ends in an empty line; dropping its last two bytes leaves the last header's line end, so
  // Connection: close is added as one more header.
  const std::string request = r.raw.substr(0, r.raw.size() - 2) + "Connection: close\r\n\r\n";
  test::SendSome(fd, request.data(), request.size());
  std::string answer;
  char buffer[65536];
  // Reads until nginx closes, which Connection: close makes it do after the answer.
  for (long n; (n = test::ReceiveSome(fd, buffer, sizeof buffer)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  test::CloseSocket(fd);
  // Keeps the head through its blank line, 4 bytes past where that line begins, plus cut body
  // bytes; min leaves a shorter answer whole.
  if (cut) answer.resize(std::min(answer.size(), answer.find("\r\n\r\n") + 4 + *cut));
  c.Send(answer);
  // Closes the client's connection, so a cut answer looks like a broken transfer.
  return false;
}

TEST(DownloadPoolNginx, TransferCutAtSixtyPercentFetchesOnlyTheRest) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.path() / "www");
  const std::string body = test::Bytes(4 << 20, 31);
  test::WriteFile(dir.file("www/big.lzma"), body);
  const std::string log = dir.file("access.log");
  // The log format writes the status, the body bytes sent, and the quoted Range and If-Range of
  // each request.
  test::NginxServer nginx(
      dir.path(),
      {.root = dir.path() / "www",
       .serverDirectives = "    access_log " + test::NginxQuote(test::HostPath(log)) + " resume;",
       .httpDirectives = "  log_format resume '$status $body_bytes_sent \"$http_range\" "
                         "\"$http_if_range\"';"});
  ASSERT_TRUE(nginx.running()) << "nginx did not start";
  // 4194304 * 6 / 10 = 2516582 bytes.
  const std::size_t cut = body.size() * 6 / 10;
  // Between the pool and nginx: the first connection breaks off after 60 % of the body.
  ConcurrentServer proxy([&](LoopbackConnection& c, const Request& r) {
    // Only the first connection is cut; the retry comes on a new one because the first was closed.
    return Relay(c, r, nginx.port(),
                 r.connection == 0 ? std::optional<std::size_t>(cut) : std::nullopt);
  });

  DownloadPool pool(2);
  pool.SetRetryPausesForTest({milliseconds(10)});
  const DownloadJob job{0, proxy.Url("/big.lzma"), dir.file("big.lzma"),
                        static_cast<std::int64_t>(body.size())};
  DownloadResult result = RunOne(pool, job);
  EXPECT_FALSE(result.error) << ErrorText(result.error);
  EXPECT_EQ(result.attempts, 2);
  EXPECT_EQ(result.resumedFrom, static_cast<std::int64_t>(cut));
  EXPECT_EQ(result.bytesReceived, static_cast<std::int64_t>(body.size()));
  // EXPECT_TRUE on == keeps gtest from printing two 4 MiB strings on a mismatch.
  EXPECT_TRUE(test::ReadFile(job.path) == body);

  // nginx writes its log line once the answer is out; give it a moment.
  std::string lines;
  // Up to 100 tries 20 ms apart, two seconds in all, waiting for two log lines.
  for (int i = 0; i < 100; ++i) {
    lines = std::filesystem::exists(log) ? test::ReadFile(log) : "";
    if (std::count(lines.begin(), lines.end(), '\n') >= 2) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  std::istringstream in(lines);
  std::string first, second, extra;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first.substr(0, 4), "200 ") << lines;
  // The second request asked for the rest, by nginx's own tag, and got only that.
  EXPECT_EQ(second.substr(0, second.find(" \"")), "206 " + std::to_string(body.size() - cut))
      << lines;
  EXPECT_NE(second.find("\"bytes=" + std::to_string(cut) + "-\""), std::string::npos) << lines;
  // nginx logs an absent header as "-", so no "-" after the Range means If-Range was sent.
  EXPECT_EQ(second.find("\"-\"", second.find("bytes=")), std::string::npos)
      << "no If-Range: " << lines;
  // No third request: the resume took a single retry.
  EXPECT_FALSE(std::getline(in, extra)) << lines;
}

}  // namespace
}  // namespace kestrune

#pragma once
// Up to N GETs at once over connections kept to the server (more once a server multiplexes them
// over HTTP/2), each body streamed into a file of its own. A transfer that fails part-way keeps
// what it received, with what the server said about it, and the next attempt (in this run or a
// later one) asks only for the rest; a transport failure, a 5xx or a 429 answer is retried a
// bounded number of times, after the pause the server asked for (Retry-After) or a jittered,
// growing back-off (see RetryPause). The pool has one cookie store, as an HttpClient has: a cookie
// that one answer sets goes with the later requests of every connection. Every event runs on the
// thread of Run; Disconnect and Wakeup may come from any thread.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "http/HttpError.h"
#include "http/RetryPause.h"

namespace kestrune {

class GrowingBody;

struct DownloadJob {
  std::size_t id = 0;  // the caller's own, handed back with every event of this job
  std::string url;
  // Native path of the complete body once the job succeeds. While it runs, and after a
  // failure part-way, the body is kept as PartialPath(path), never written through a link;
  // a failure part-way leaves its resume record at ResumeRecordPath(path) (a body of 1 MiB or
  // more has it from its head on). A success removes the record and renames the partial to
  // `path`.
  std::string path;
  // The most bytes the file may hold in all, those kept from an earlier attempt included
  // (0: no bound); past it the job fails as HttpClient::MaxBodySize makes a GET fail. Without
  // a bound the job fails (HttpError of Kind::StreamWrite, not retried) before the partial
  // takes the file system below its reserve (FreeSpaceReserve).
  std::int64_t maxBodySize = 0;
  // Another place can serve the same body: a failure that would be retried here ends the job at
  // once, for the caller to go there, and so does an answer slower than the pool's
  // FirstAnswerBound.
  bool servedElsewhere = false;
  // When set, the body is followed while it arrives: the pool tells `body` of every byte written
  // and every fresh start, and moves the job's files through it. A failed job's body is
  // cancelled; a successful one's is the owner's to accept or cancel once the job finished.
  std::shared_ptr<GrowingBody> body{};
};

std::string PartialPath(const std::string& path);       // path + ".part"
std::string ResumeRecordPath(const std::string& path);  // path + ".part-info"

struct DownloadResult {
  std::size_t id = 0;
  // Null when the whole body is at the job's path; else the last attempt's failure (an
  // HttpError for the transfer, or a platform::SystemError for the files; a Disconnect's is
  // an HttpError of Kind::ConnectionClosed).
  std::exception_ptr error;
  std::int64_t bytesReceived = 0;  // body bytes received by this run over all its attempts
  std::int64_t resumedFrom = 0;    // bytes of an earlier partial that a 206 answer kept
  // Requests sent for the job: retries, and a start-over after a refused range, included.
  int attempts = 0;
};

class DownloadPool {
 public:
  static constexpr int kDefaultConnections = 4;
  static constexpr int kMaxConnections = 16;
  // Transfers at once once a server has answered over HTTP/2, which carries them over few
  // connections: as many streams as servers commonly allow on one (nginx 128, Apache 100). 2 000
  // small files over HTTPS behind a 50 ms round trip took 5.9 s at 32, 4.0 s at 64 and 3.5 s at
  // 100 (3.8 s once the number follows the rate measured).
  static constexpr int kMultiplexedTransfers = 100;
  // One transfer for each this many bytes per second at most, under a rate cap and past the
  // connections over HTTP/2 (of the rate measured): a share much below it would trip the
  // minimum-rate guard.
  static constexpr std::int64_t kCappedRatePerTransfer = 4096;
  // Only jobs bounded to this many bytes share a connection; a larger one, like any to a server
  // that does not multiplex, has one of its own, and waits for one when all are taken.
  static constexpr std::int64_t kSharedBody = std::int64_t{1} << 20;
  // Attempts after the first for a transport failure (Kind::Transport, or ConnectionClosed not
  // caused by Disconnect) or a 5xx other than 503 (kRetries), and for a 503 or 429
  // (kBusyRetries), each after the pause RetryPause gives (at least a 503's or 429's
  // Retry-After, up to 10 minutes; else a random pause below a back-off doubling from 1 s), each
  // resuming where the last one stopped. Another 4xx, a body past maxBodySize and a failed write
  // are never retried, nor is anything of a job servedElsewhere.
  static constexpr int kRetries = http::kOtherRetries;
  static constexpr int kBusyRetries = http::kBusyRetries;

  // Hands out no job until the next call of `next`, or until Wakeup.
  struct Later {};
  // No job is left to hand out.
  struct NoMore {};
  using Next = std::variant<DownloadJob, Later, NoMore>;

  // For each job: started, then progress (among other jobs' events), then finished once.
  struct Events {
    // Asked for the next job whenever a connection is free, after every event and Wakeup.
    std::function<Next()> next;
    // A job's first request goes out.
    std::function<void(const DownloadJob&)> started;
    // The body bytes received of the transfers in flight (resumed bytes included) against
    // their announced totals (0 when no transfer in flight announced one).
    std::function<void(std::int64_t received, std::int64_t expected)> progress;
    // A job ended, after its last attempt.
    std::function<void(const DownloadJob&, const DownloadResult&)> finished;
    // A job waits `pause` before it asks again; then, as its next request goes out, 0.
    std::function<void(const DownloadJob&, std::chrono::milliseconds pause)> waiting;
    // The head of a successful answer to one of the job's requests arrived.
    std::function<void(const DownloadJob&)> answered;
    // Called on every turn of the loop, after Wakeup among others: to take in what other
    // threads posted.
    std::function<void()> service;
  };

  // `connections` is clamped to 1..kMaxConnections. Throws HttpError (Kind::Transport) when
  // libcurl makes no handle; nothing made before stays.
  explicit DownloadPool(int connections = kDefaultConnections);
  ~DownloadPool();
  DownloadPool(const DownloadPool&) = delete;
  DownloadPool& operator=(const DownloadPool&) = delete;

  // Runs until `next` says NoMore and no job is left, or until Disconnect. After a
  // Disconnect every job in flight ends with a ConnectionClosed failure (its partial kept),
  // no further job is asked for, and Run returns. An exception thrown by an event ends every
  // transfer the same way and propagates. The connections go with a Disconnect; when libcurl
  // then makes no handle for the next Run's, that Run throws HttpError (Kind::Transport). Call
  // from one thread at a time.
  void Run(const Events& events);

  // Any thread: every transfer and pause ends at once and Run returns soon. A Disconnect that
  // comes while Run is not running makes the next Run end at once.
  void Disconnect();
  // Any thread: the body bytes of all transfers together go on at most this fast from now on
  // (0: no cap); a transfer that finds the cap spent waits, its idle limit stopped meanwhile.
  void SetMaxRate(std::int64_t bytesPerSecond);
  // Any thread: makes Run turn its loop soon (calls `service` and asks `next`).
  void Wakeup();
  // From an event only: the job `id` in flight or pausing ends soon, as after a Disconnect (a
  // ConnectionClosed failure, its partial kept). Nothing when no such job runs.
  void Abandon(std::size_t id);

  // As HttpClient's, with the same defaults (CaFile from $KESTRUNE_CA_FILE).
  std::string UserAgent;
  std::string CaFile;
  std::chrono::milliseconds Deadline{0};  // per attempt; 0: no bound
  // A request of a job servedElsewhere that has no answer's head this long after it began fails
  // as a time-out; 0: no bound. May change between events: requests in flight keep to the new
  // bound from their own start.
  std::chrono::milliseconds FirstAnswerBound{0};

  // Tests only: fixed pauses between attempts in place of the jittered back-off (a Retry-After
  // is still honoured), and the limits of
  // HttpClient's test setters.
  void SetRetryPausesForTest(std::vector<std::chrono::milliseconds> pauses);
  void SetTimeoutsForTest(std::chrono::milliseconds connect, std::chrono::milliseconds idleRead);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune

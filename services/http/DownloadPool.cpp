#include "http/DownloadPool.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <set>

#include "Platform.h"
#include "http/CurlTransfer.h"
#include "http/DownloadAttempt.h"
#include "http/GrowingBody.h"
#include "http/HttpClient.h"
#include "http/ResumeDecision.h"
#include "http/RetryPause.h"
#include "record/DiagnosticRecord.h"

namespace kestrune {

using http::Clock;

std::string PartialPath(const std::string& path) {
  return path + ".part";
}

std::string ResumeRecordPath(const std::string& path) {
  return path + ".part-info";
}

namespace {

// "https://host:port" of a URL: what shares a connection.
std::string OriginOf(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  return url.substr(0, url.find_first_of("/?#", scheme + 3));
}

}  // namespace

struct DownloadPool::Impl {
  // A connection and the job it works on: an attempt in flight, a pause before the next
  // one, or neither when the slot is free.
  struct Slot {
    http::EasyHandle easy;  // declared first: the attempt's transfer must go before it
    std::optional<DownloadJob> job;
    DownloadResult result;
    int retries = 0;
    int busyRetries = 0;  // those after a 503 or 429
    std::unique_ptr<http::DownloadAttempt> attempt;
    bool inMulti = false;  // `easy` is on the multi handle
    std::optional<Clock::time_point> pauseUntil;
    bool done = false;       // libcurl finished the attempt
    bool answered = false;   // the attempt's `answered` event went out
    bool abandoned = false;  // the caller wants the job to end
    bool waiting = false;    // handed out, waits for a connection of its own (see Shares)
    CURLcode code = CURLE_OK;
  };

  explicit Impl(int connections)
      : connections(connections),
        multi(NewMulti(connections)),
        slots(static_cast<std::size_t>(connections)) {
    // Grow never moves a slot, whose transfer libcurl may be driving.
    slots.reserve(static_cast<std::size_t>(std::max(connections, kMultiplexedTransfers)));
    for (Slot& slot : slots) slot.easy = http::NewEasyHandle();
  }

  ~Impl() {
    for (Slot& slot : slots) Drop(slot);
  }

  static http::MultiHandle NewMulti(int connections) {
    http::MultiHandle m = http::MakeMultiHandle();
    // HTTP/1.1: one transfer per connection, kept between jobs. HTTP/2 multiplexes the
    // transfers over them.
    curl_multi_setopt(m.get(), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(connections));
    curl_multi_setopt(m.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(connections));
    curl_multi_setopt(m.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(connections));
    return m;
  }

  void Run(const Events& events);
  // Takes in what other threads posted and hands the free slots the next jobs.
  void Turn(const Events& events, bool& noMore);
  // Lets libcurl move every transfer on and marks the slots whose transfer it finished.
  void Perform();
  // Ends the attempts that are over and starts those whose pause is; lowers `waitFor` to the
  // next pause or time limit. True when a slot moved on (bytes came, an attempt ended or began).
  bool ServeSlots(const Events& events, std::chrono::milliseconds& waitFor);
  // After a Disconnect: every job in flight or pausing ends as a closed connection.
  void EndAll(const Events& events);
  // The slot's job ends as a closed connection.
  void EndAbandoned(Slot& slot, const Events& events);

  void Begin(Slot& slot, const Events& events);
  void StartAttempt(Slot& slot);
  // StartAttempt; a failure to start ends the job with it.
  void StartAttemptOrFinish(Slot& slot, const Events& events);
  void EndAttempt(Slot& slot, bool aborted, const Events& events);
  // The pause is the server's Retry-After (of a 503 or 429, capped) or a jittered back-off.
  void PauseBeforeRetry(Slot& slot, std::exception_ptr error, const http::EndedAttempt& ended);
  void Finish(Slot& slot, std::exception_ptr error, const Events& events);
  // The job's end in the diagnostic record.
  static void RecordFinished(const DownloadJob& job, const DownloadResult& result) noexcept;
  void ReportProgress(const Events& events);
  // Transfers at once: the connections, or more once a server multiplexes them; fewer under a
  // cap too low to feed them all.
  int Capacity() const;
  // Notes a server that answered over HTTP/2.
  void LearnProtocol(const Slot& slot);
  // Whether `job` shares a connection with others: a small body from a server that multiplexes.
  // Any other job has a connection of its own, `connections` of them at most at once.
  bool Shares(const DownloadJob& job) const;
  // The jobs in flight or pausing that have a connection of their own.
  int Ordinary() const;
  // The bytes per second received over the last quarter of a second or so, for Capacity.
  void MeasureRate(Clock::time_point now);
  // Slots for the transfers the connections carry besides, once they multiplex.
  void Grow();
  // Lets the transfers held by the cap go on in turn, as far as it allows; lowers `waitFor` to
  // when it allows the next. True when one went on.
  bool ResumeHeld(std::chrono::milliseconds& waitFor);
  // Ends the slot's attempt, if any, without a word: its connection goes with it.
  void Drop(Slot& slot) {
    if (slot.inMulti) curl_multi_remove_handle(multi.get(), slot.easy.get());
    slot.inMulti = false;
    slot.attempt.reset();
  }

  DownloadPool* owner = nullptr;
  const int connections;
  std::set<std::string> multiplexing;  // the origins of those that did
  std::int64_t deliveredBytes = 0;     // of attempts that ended
  std::int64_t measuredRate = 0;       // bytes per second; 0 until measured
  std::int64_t windowBytes = 0;
  Clock::time_point windowStart{};
  http::RateCap cap;
  std::size_t nextHeld = 0;  // where ResumeHeld starts, so that every held transfer gets its turn
  // One store for every slot, as one client has one; it outlives the slots' transfers.
  http::CookieJar cookies;
  // Holds the kept connections. Dropped with them after a Disconnect; Run makes a new one.
  http::MultiHandle multi;
  std::vector<Slot> slots;
  http::TransferLimits limits;
  // Tests only: fixed pauses in place of the jittered back-off.
  std::vector<std::chrono::milliseconds> pauses;
  std::mt19937_64 random{std::random_device{}()};
  std::optional<std::pair<std::int64_t, std::int64_t>> lastProgress;

  // Guards the swap of the multi handle against a Disconnect's wakeup from another thread.
  std::mutex mutex;
  std::atomic<bool> abort{false};
};

void DownloadPool::Impl::StartAttempt(Slot& slot) {
  auto attempt = std::make_unique<http::DownloadAttempt>(*slot.job);
  limits.deadline = owner->Deadline;
  attempt->Prepare(slot.easy.get(), cookies, owner->UserAgent, limits, owner->CaFile);
  attempt->transfer().Cap(&cap);
  // To a server that multiplexes, a transfer waits for a connection being made to share it
  // rather than open one more. Not to any other: there it would wait for a connection in use.
  if (multiplexing.count(OriginOf(slot.job->url)) != 0)
    curl_easy_setopt(slot.easy.get(), CURLOPT_PIPEWAIT, 1L);
  slot.attempt = std::move(attempt);
  slot.done = false;
  slot.answered = false;
  slot.code = CURLE_OK;
  ++slot.result.attempts;
  if (curl_multi_add_handle(multi.get(), slot.easy.get()) != CURLM_OK) throw std::bad_alloc();
  slot.inMulti = true;
}

void DownloadPool::Impl::Begin(Slot& slot, const Events& events) {
  slot.result = DownloadResult{};
  slot.result.id = slot.job->id;
  slot.retries = 0;
  slot.busyRetries = 0;
  slot.abandoned = false;
  slot.pauseUntil.reset();
  if (events.started) events.started(*slot.job);
  slot.waiting = true;
  if (Shares(*slot.job) || Ordinary() < connections) {
    slot.waiting = false;
    StartAttemptOrFinish(slot, events);
  }
}

bool DownloadPool::Impl::Shares(const DownloadJob& job) const {
  return job.maxBodySize > 0 && job.maxBodySize <= kSharedBody &&
         multiplexing.count(OriginOf(job.url)) != 0;
}

int DownloadPool::Impl::Ordinary() const {
  return static_cast<int>(std::count_if(slots.begin(), slots.end(), [this](const Slot& s) {
    return s.job && !s.waiting && !Shares(*s.job);
  }));
}

void DownloadPool::Impl::MeasureRate(Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - windowStart).count();
  if (seconds < 0.25) return;
  std::int64_t total = deliveredBytes;
  for (const Slot& slot : slots) {
    if (slot.attempt) total += slot.attempt->written();
  }
  if (windowStart != Clock::time_point{}) {
    measuredRate = static_cast<std::int64_t>(static_cast<double>(total - windowBytes) / seconds);
  }
  windowStart = now;
  windowBytes = total;
}

void DownloadPool::Impl::StartAttemptOrFinish(Slot& slot, const Events& events) {
  try {
    StartAttempt(slot);
  } catch (const HttpError&) {
    Finish(slot, std::current_exception(), events);
  } catch (const platform::SystemError&) {
    Finish(slot, std::current_exception(), events);
  }
}

void DownloadPool::Impl::RecordFinished(const DownloadJob& job,
                                        const DownloadResult& result) noexcept {
  try {
    std::string line = "GET " + record::UrlForRecord(job.url) + ": ";
    if (result.error) {
      line += record::Reason(result.error);
    } else {
      line += std::to_string(result.bytesReceived) + " bytes";
      if (result.resumedFrom > 0) line += ", resumed after " + std::to_string(result.resumedFrom);
    }
    if (result.attempts > 1) line += " (" + std::to_string(result.attempts) + " requests)";
    record::Write(record::Kind::Fetch, line);
  } catch (...) {
    // Out of memory for the line: the job's end still reaches the caller.
  }
}

void DownloadPool::Impl::Finish(Slot& slot, std::exception_ptr error, const Events& events) {
  Drop(slot);
  slot.pauseUntil.reset();
  slot.waiting = false;
  slot.result.error = std::move(error);
  DownloadJob job = std::move(*slot.job);
  slot.job.reset();
  DownloadResult result = slot.result;
  if (result.error && job.body) job.body->Cancel();
  RecordFinished(job, result);
  if (events.finished) events.finished(job, result);
}

void DownloadPool::Impl::EndAttempt(Slot& slot, bool aborted, const Events& events) {
  curl_multi_remove_handle(multi.get(), slot.easy.get());
  slot.inMulti = false;
  http::DownloadAttempt& attempt = *slot.attempt;
  std::exception_ptr error = attempt.Failure(slot.code, aborted);
  slot.result.bytesReceived += attempt.written();
  deliveredBytes += attempt.written();
  if (attempt.resumed()) slot.result.resumedFrom = attempt.kept();
  http::EndedAttempt ended = attempt.Ended(error, aborted);
  ended.disconnecting = abort;
  const bool busy = ended.status == 503 || ended.status == 429;
  ended.retriesLeft = slot.job->servedElsewhere ? 0
                      : busy                    ? kBusyRetries - slot.busyRetries
                                                : kRetries - slot.retries;
  const http::AttemptEnd end = http::ClassifyEnd(ended);
  if (end == http::AttemptEnd::Succeeded) {
    Finish(slot, attempt.Complete(), events);
    return;
  }
  attempt.KeepForResume();
  slot.attempt.reset();
  switch (end) {
    case http::AttemptEnd::StartOver: {
      // Not a retry: nothing of the partial is of use.
      platform::RemoveFile(ResumeRecordPath(slot.job->path));
      const auto drop = [&slot] { platform::RemoveFile(PartialPath(slot.job->path)); };
      if (slot.job->body) {
        slot.job->body->StartOver(drop);
      } else {
        drop();
      }
      StartAttemptOrFinish(slot, events);
    }
      return;
    case http::AttemptEnd::RetryAfterPause:
      PauseBeforeRetry(slot, std::move(error), ended);
      if (events.waiting) {
        events.waiting(*slot.job, std::chrono::ceil<std::chrono::milliseconds>(*slot.pauseUntil -
                                                                               Clock::now()));
      }
      return;
    case http::AttemptEnd::Succeeded:
    case http::AttemptEnd::FailedForGood:
      break;
  }
  Finish(slot, std::move(error), events);
}

void DownloadPool::Impl::PauseBeforeRetry(Slot& slot, std::exception_ptr error,
                                          const http::EndedAttempt& ended) {
  const auto now = std::chrono::system_clock::now();
  std::chrono::milliseconds pause = http::RetryPause(slot.retries + slot.busyRetries, ended.status,
                                                     ended.retryAfter, now, random);
  const bool asked = (ended.status == 503 || ended.status == 429) &&
                     http::RetryAfterDelay(ended.retryAfter, now).has_value();
  if (!pauses.empty() && !asked) {
    pause = pauses[std::min(static_cast<std::size_t>(slot.retries + slot.busyRetries),
                            pauses.size() - 1)];
  }
  record::Write(record::Kind::Fetch,
                "GET " + record::UrlForRecord(slot.job->url) + ": attempt " +
                    std::to_string(slot.result.attempts) + " failed: " + record::Reason(error) +
                    "; asked again after " + std::to_string(pause.count()) + " ms" +
                    (ended.retryAfter.empty()
                         ? ""
                         : " (Retry-After: " + record::Excerpt(ended.retryAfter, 40) + ")"));
  ++(asked || ended.status == 503 || ended.status == 429 ? slot.busyRetries : slot.retries);
  slot.result.error = std::move(error);
  slot.pauseUntil = Clock::now() + pause;
}

void DownloadPool::Impl::ReportProgress(const Events& events) {
  std::int64_t received = 0;
  std::int64_t expected = 0;
  bool any = false;
  for (const Slot& slot : slots) {
    if (!slot.attempt) continue;
    any = true;
    received += slot.attempt->kept() + slot.attempt->written();
    expected += slot.attempt->expected();
  }
  if (!any) return;
  std::pair<std::int64_t, std::int64_t> now{received, expected};
  if (lastProgress == now) return;
  lastProgress = now;
  if (events.progress) events.progress(received, expected);
}

int DownloadPool::Impl::Capacity() const {
  std::int64_t capacity = connections;
  // Shared connections carry more transfers only as far as the link feeds them: on a slow one,
  // a hundred would each fall below the minimum rate and fail.
  if (!multiplexing.empty()) {
    capacity = std::clamp<std::int64_t>(measuredRate / kCappedRatePerTransfer, connections,
                                        static_cast<std::int64_t>(slots.size()));
  }
  if (const std::int64_t rate = cap.rate(); rate > 0) {
    capacity = std::min(capacity, std::max<std::int64_t>(1, rate / kCappedRatePerTransfer));
  }
  return static_cast<int>(capacity);
}

void DownloadPool::Impl::LearnProtocol(const Slot& slot) {
  if (multiplexing.count(OriginOf(slot.job->url)) != 0) return;
  long version = 0;
  curl_easy_getinfo(slot.easy.get(), CURLINFO_HTTP_VERSION, &version);
  if (version != CURL_HTTP_VERSION_2_0) return;
  multiplexing.insert(OriginOf(slot.job->url));
  record::Write(record::Kind::Step, "HTTP/2 from " + record::UrlForRecord(slot.job->url) +
                                        ": up to " + std::to_string(kMultiplexedTransfers) +
                                        " transfers at once");
}

bool DownloadPool::Impl::ResumeHeld(std::chrono::milliseconds& waitFor) {
  bool resumed = false;
  const std::size_t count = slots.size();
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = (nextHeld + k) % count;
    Slot& slot = slots[i];
    if (!slot.attempt || !slot.attempt->transfer().held()) continue;
    const std::chrono::milliseconds wait = cap.Wait(Clock::now());
    if (wait.count() > 0) {
      waitFor = std::min(waitFor, wait);
      break;
    }
    nextHeld = (i + 1) % count;
    slot.attempt->transfer().Resume();
    resumed = true;
  }
  return resumed;
}

void DownloadPool::Impl::Grow() {
  // Without handles for more, fewer transfers share the connections.
  try {
    while (slots.size() < static_cast<std::size_t>(kMultiplexedTransfers)) {
      Slot more;
      more.easy = http::NewEasyHandle();
      slots.push_back(std::move(more));
    }
  } catch (const HttpError&) {
  }
}

void DownloadPool::Impl::Turn(const Events& events, bool& noMore) {
  if (events.service) events.service();
  if (!multiplexing.empty()) Grow();
  while (!noMore && !abort) {
    const auto busy =
        std::count_if(slots.begin(), slots.end(), [](const Slot& s) { return s.job; });
    // A job that waits for a connection of its own holds the next ones back: they go out in the
    // order they were handed.
    const bool waiting =
        std::any_of(slots.begin(), slots.end(), [](const Slot& s) { return s.waiting; });
    if (busy >= Capacity() || waiting) break;
    auto free = std::find_if(slots.begin(), slots.end(), [](const Slot& s) { return !s.job; });
    if (free == slots.end()) break;
    Next next = events.next ? events.next() : Next{NoMore{}};
    if (auto* job = std::get_if<DownloadJob>(&next)) {
      free->job = std::move(*job);
      Begin(*free, events);
    } else if (std::holds_alternative<NoMore>(next)) {
      noMore = true;
    } else {
      break;
    }
  }
}

void DownloadPool::Impl::Run(const Events& events) {
  bool noMore = false;
  for (;;) {
    if (abort) break;
    Turn(events, noMore);
    if (abort) break;
    const bool busy = std::any_of(slots.begin(), slots.end(), [](const Slot& s) { return s.job; });
    if (noMore && !busy) return;
    Perform();
    // Nothing else needs a turn: libcurl's own timers bound the wait, and so do Wakeup,
    // Disconnect, the idle and overall limits and the pauses.
    auto waitFor = std::chrono::milliseconds(10000);
    MeasureRate(Clock::now());
    bool movedOn = ServeSlots(events, waitFor);
    if (ResumeHeld(waitFor)) movedOn = true;
    ReportProgress(events);
    // After a read there is usually more waiting; polling first would only cost a call.
    if (!movedOn && !abort)
      curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(waitFor.count()), nullptr);
  }
  EndAll(events);
}

void DownloadPool::Impl::Perform() {
  int running = 0;
  for (Slot& slot : slots)
    if (slot.attempt) slot.attempt->transfer().TakeProgressed();
  curl_multi_perform(multi.get(), &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    for (Slot& slot : slots) {
      if (slot.easy.get() == msg->easy_handle) {
        slot.done = true;
        slot.code = msg->data.result;
      }
    }
  }
}

bool DownloadPool::Impl::ServeSlots(const Events& events, std::chrono::milliseconds& waitFor) {
  const auto now = Clock::now();
  bool movedOn = false;
  for (Slot& slot : slots) {
    if (slot.job && slot.abandoned) {
      EndAbandoned(slot, events);
      movedOn = true;
    } else if (slot.attempt) {
      http::Transfer& transfer = slot.attempt->transfer();
      transfer.Flush();
      if (transfer.TakeProgressed()) movedOn = true;
      if (!slot.answered && slot.attempt->answered()) {
        slot.answered = true;
        LearnProtocol(slot);
        if (events.answered) events.answered(*slot.job);
      }
      if (slot.job->servedElsewhere) transfer.BoundFirstAnswer(owner->FirstAnswerBound);
      if (slot.done || transfer.Stopped() || !transfer.CheckTime(now, waitFor)) {
        EndAttempt(slot, false, events);
        movedOn = true;
      }
    } else if (slot.waiting) {
      if (Ordinary() < connections) {
        slot.waiting = false;
        StartAttemptOrFinish(slot, events);
        movedOn = true;
      }
    } else if (slot.pauseUntil) {
      if (now >= *slot.pauseUntil) {
        slot.pauseUntil.reset();
        if (events.waiting) events.waiting(*slot.job, std::chrono::milliseconds(0));
        StartAttemptOrFinish(slot, events);
        movedOn = true;
      } else {
        waitFor =
            std::min(waitFor, std::chrono::ceil<std::chrono::milliseconds>(*slot.pauseUntil - now));
      }
    }
  }
  return movedOn;
}

void DownloadPool::Impl::EndAbandoned(Slot& slot, const Events& events) {
  if (slot.attempt) {
    EndAttempt(slot, true, events);
  } else {
    Finish(slot, std::make_exception_ptr(http::ConnectionClosed()), events);
  }
}

void DownloadPool::Impl::EndAll(const Events& events) {
  // Their partials are kept for a later run.
  for (Slot& slot : slots) {
    if (slot.job) EndAbandoned(slot, events);
  }
}

DownloadPool::DownloadPool(int connections)
    : impl_(std::make_unique<Impl>(std::clamp(connections, 1, kMaxConnections))) {
  impl_->owner = this;
  UserAgent = HttpClient::kDefaultUserAgent;
  if (const char* ca = std::getenv("KESTRUNE_CA_FILE")) CaFile = ca;
}

DownloadPool::~DownloadPool() = default;

void DownloadPool::Run(const Events& events) {
  Impl& impl = *impl_;
  impl.lastProgress.reset();
  {
    std::lock_guard lock(impl.mutex);
    if (!impl.multi) impl.multi = Impl::NewMulti(impl.connections);
  }
  try {
    impl.Run(events);
  } catch (...) {
    for (Impl::Slot& slot : impl.slots) {
      impl.Drop(slot);
      if (slot.job && slot.job->body) slot.job->body->Cancel();
      slot.job.reset();
      slot.pauseUntil.reset();
    }
    throw;
  }
  std::lock_guard lock(impl.mutex);
  // The connections kept for the next jobs close too.
  if (impl.abort.exchange(false)) impl.multi.reset();
}

void DownloadPool::Disconnect() {
  std::lock_guard lock(impl_->mutex);
  impl_->abort = true;
  if (impl_->multi) curl_multi_wakeup(impl_->multi.get());
}

void DownloadPool::SetMaxRate(std::int64_t bytesPerSecond) {
  impl_->cap.SetRate(bytesPerSecond);
}

void DownloadPool::Wakeup() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->multi) curl_multi_wakeup(impl_->multi.get());
}

void DownloadPool::Abandon(std::size_t id) {
  for (Impl::Slot& slot : impl_->slots) {
    if (slot.job && slot.job->id == id) slot.abandoned = true;
  }
}

void DownloadPool::SetRetryPausesForTest(std::vector<std::chrono::milliseconds> pauses) {
  impl_->pauses = std::move(pauses);
}

void DownloadPool::SetTimeoutsForTest(std::chrono::milliseconds connect,
                                      std::chrono::milliseconds idleRead) {
  impl_->limits.connect = connect;
  impl_->limits.idleRead = idleRead;
}

}  // namespace kestrune

#include "http/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <ostream>
#include <string_view>
#include <thread>

#include "http/BodyText.h"
#include "http/CurlTransfer.h"
#include "http/Gzip.h"
#include "http/HttpWire.h"
#include "record/DiagnosticRecord.h"

namespace kestrune {

struct HttpClient::Impl {
  using Sink = std::function<bool(std::string_view)>;

  explicit Impl(HttpClient& owner)
      : owner(owner), easy(http::NewEasyHandle()), multi(http::MakeMultiHandle()) {}

  // Runs one GET; returns the head of the successful response or throws.
  http::ResponseHead Run(const std::string& url, Sink sink);
  // Run, with the fetch in the diagnostic record: its status and size, or why it failed.
  // With `whole`, the caller's sink keeps the whole body there: a body held for a gzip offer is
  // moved there rather than handed to the sink.
  http::ResponseHead RecordedRun(const std::string& url, Sink sink, std::string* whole = nullptr);
  // With gzip on offer: the body held whole goes on to `sink` (or into `whole`), decoded when it
  // is gzip; returns what the record says of its coding. Throws HttpError for a coding not asked
  // for or a body that does not decode.
  std::string HandOnHeld(const http::ResponseHead& head, std::string& held, const Sink& sink,
                         std::string* whole);

  // How the loop of one GET ended.
  struct Outcome {
    CURLcode result = CURLE_OK;  // libcurl's, CURLE_OK when the loop stopped the transfer first
    bool aborted = false;        // by a Disconnect
  };
  // Drives `transfer` on the multi handle until libcurl is done with it, it stops, its time is
  // up or a Disconnect comes; the handle leaves the multi handle again.
  Outcome Drive(http::Transfer& transfer);
  // Ends the work notifications and the GET's hold on the connection; returns what WorkEnd
  // threw, for after the transfer's own failure.
  std::exception_ptr EndGet(bool aborted);

  void BeginWork(std::int64_t expected) {
    if (++workLevel == 1) {
      workCount = 0;
      if (owner.WorkBegin) owner.WorkBegin(owner, WorkMode::Read, expected);
    }
  }
  void DoWork(std::int64_t bytes) {
    if (workLevel < 1) return;
    workCount += bytes;
    if (owner.Work) owner.Work(owner, WorkMode::Read, workCount);
  }
  void EndWork() {
    if (workLevel == 1 && owner.WorkEnd) owner.WorkEnd(owner, WorkMode::Read);
    --workLevel;
  }

  HttpClient& owner;
  http::EasyHandle easy;
  // Holds the connection between GETs. A Disconnect between GETs drops it; the next GET makes
  // a new one.
  http::MultiHandle multi;
  http::CookieJar cookies;
  http::TransferLimits limits;
  http::RateCap cap;
  int workLevel = 0;
  std::int64_t workCount = 0;

  // Guards busy, user and the swap of the multi handle; Disconnect may run on another thread.
  std::mutex mutex;
  bool busy = false;
  // The thread of the last GET (the creator's before the first): the client's user.
  std::thread::id user = std::this_thread::get_id();
  // Set by a Disconnect meant for the running GET or, from another thread, for the next one.
  std::atomic<bool> abort{false};
};

http::ResponseHead HttpClient::Impl::Run(const std::string& url, Sink destination) {
  {
    std::lock_guard lock(mutex);
    user = std::this_thread::get_id();
    // A Cancel that came after the caller's last look at its termination flag.
    if (abort.exchange(false)) throw http::ConnectionClosed();
  }
  std::string effective = http::NormalizeUrl(url);
  const bool https = http::UsesTls(effective);

  http::HeaderList headers;
  http::AddRequestHeaders(headers, owner.UserAgent, cookies, effective);
  if (owner.AcceptGzip) headers.Add("Accept-Encoding: gzip");
  {
    // A Disconnect from here on is this GET's: the loop sees it before it connects.
    std::lock_guard lock(mutex);
    if (!multi) multi = http::MakeMultiHandle();
    busy = true;
  }
  workLevel = 0;
  http::Transfer::Hooks hooks;
  hooks.sink = std::move(destination);
  hooks.begin = [this](std::int64_t expected) { BeginWork(expected); };
  hooks.work = [this](std::int64_t bytes) { DoWork(bytes); };
  limits.deadline = owner.Deadline;
  http::Transfer transfer(easy.get(), std::move(hooks), owner.MaxBodySize, cookies);
  transfer.Prepare(effective, headers, limits, owner.CaFile);
  transfer.BoundFirstAnswer(owner.FirstAnswerBound);
  transfer.Cap(&cap);

  const Outcome outcome = Drive(transfer);
  std::exception_ptr endError = EndGet(outcome.aborted);
  if (auto failure = transfer.TransportFailure(outcome.result, outcome.aborted, https))
    std::rethrow_exception(failure);
  if (endError) std::rethrow_exception(endError);
  if (auto failure = transfer.ResponseFailure()) std::rethrow_exception(failure);
  return transfer.head();
}

http::ResponseHead HttpClient::Impl::RecordedRun(const std::string& url, Sink sink,
                                                 std::string* whole) {
  const std::string fetch = "GET " + record::UrlForRecord(url) + ": ";
  std::int64_t bytes = 0;
  try {
    // With gzip on offer, the body goes on only once it is known whether it is coded.
    std::string held;
    const bool hold = owner.AcceptGzip;
    http::ResponseHead head = Run(url, [&](std::string_view piece) {
      bytes += static_cast<std::int64_t>(piece.size());
      if (!hold) return sink(piece);
      held.append(piece);
      return true;
    });
    std::string coding;
    if (hold) coding = HandOnHeld(head, held, sink, whole);
    record::Write(record::Kind::Fetch, fetch + "HTTP " + std::to_string(head.status) + ", " +
                                           std::to_string(bytes) + " bytes" + coding);
    return head;
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    try {
      record::Write(record::Kind::Fetch, fetch + record::Reason(error));
    } catch (...) {
      // Out of memory for the line: the GET's own failure is what the caller needs.
    }
    std::rethrow_exception(error);
  }
}

std::string HttpClient::Impl::HandOnHeld(const http::ResponseHead& head, std::string& held,
                                         const Sink& sink, std::string* whole) {
  std::string coding;
  if (http::IsGzipCoding(head.contentEncoding)) {
    held = http::Gunzip(held, owner.MaxBodySize);
    coding = " (gzip, " + std::to_string(held.size()) + " decoded)";
  } else if (!http::IsIdentityCoding(head.contentEncoding)) {
    // Nothing else was offered: a coding that cannot be read is no body.
    throw HttpError(
        HttpError::Kind::Protocol,
        "Content-Encoding " + http::AsciiHeaderValue(head.contentEncoding) + " was not asked for.",
        -1);
  }
  if (whole != nullptr) {
    *whole = std::move(held);
  } else if (!held.empty() && !sink(held)) {
    throw HttpError(HttpError::Kind::StreamWrite, "Stream write failed.");
  }
  return coding;
}

HttpClient::Impl::Outcome HttpClient::Impl::Drive(http::Transfer& transfer) {
  curl_multi_add_handle(multi.get(), easy.get());
  Outcome outcome;
  for (;;) {
    if (abort) {
      outcome.aborted = true;
      break;
    }
    int running = 0;
    transfer.TakeProgressed();
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      outcome.result = CURLE_OUT_OF_MEMORY;
      break;
    }
    transfer.Flush();
    if (transfer.Stopped()) break;
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.get())
          outcome.result = msg->data.result;
      break;
    }
    if (abort) {
      outcome.aborted = true;
      break;
    }
    auto waitFor = std::chrono::milliseconds(1000);
    if (!transfer.CheckTime(http::Clock::now(), waitFor)) break;
    if (transfer.held()) {
      const std::chrono::milliseconds wait = cap.Wait(http::Clock::now());
      if (wait.count() == 0) {
        transfer.Resume();
        continue;
      }
      waitFor = std::min(waitFor, wait);
    }
    // After a read there is usually more waiting; polling first would only cost a call.
    if (!transfer.TakeProgressed())
      curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(waitFor.count()), nullptr);
  }
  // Removing a transfer that has not finished also closes its connection.
  curl_multi_remove_handle(multi.get(), easy.get());
  return outcome;
}

std::exception_ptr HttpClient::Impl::EndGet(bool aborted) {
  std::exception_ptr endError;
  if (workLevel > 0) {
    try {
      EndWork();
    } catch (...) {
      endError = std::current_exception();
    }
  }
  std::lock_guard lock(mutex);
  busy = false;
  // A Disconnect that came after the transfer ended still closes the connection.
  if (abort && !aborted) multi.reset();
  abort = false;
  return endError;
}

HttpClient::HttpClient() : impl_(std::make_unique<Impl>(*this)) {
  if (const char* ca = std::getenv("KESTRUNE_CA_FILE")) CaFile = ca;
}

HttpClient::~HttpClient() = default;

std::string HttpClient::GetText(const std::string& url) {
  std::string body;
  http::ResponseHead head = impl_->RecordedRun(url, [&body](std::string_view piece) {
    body.append(piece);
    return true;
  });
  return http::BodyToText(head.contentType, std::move(body));
}

std::string HttpClient::GetBody(const std::string& url) {
  std::string body;
  // What was held for a gzip offer is moved into `body`, not copied.
  impl_->RecordedRun(
      url,
      [&body](std::string_view piece) {
        body.append(piece);
        return true;
      },
      &body);
  return body;
}

void HttpClient::GetToStream(const std::string& url, std::ostream& out) {
  impl_->RecordedRun(url, [&out](std::string_view piece) {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    return static_cast<bool>(out);
  });
}

void HttpClient::Disconnect() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->busy) {
    // The GET's own thread notices the flag and tears the transfer down.
    impl_->abort = true;
    curl_multi_wakeup(impl_->multi.get());
  } else {
    // Idle: the only open connection sits in the multi handle's cache.
    impl_->multi.reset();
    // From another thread this is a Cancel racing the user's next GET, which it must stop.
    if (std::this_thread::get_id() != impl_->user) impl_->abort = true;
  }
}

void HttpClient::SetMaxRate(std::int64_t bytesPerSecond) {
  impl_->cap.SetRate(bytesPerSecond);
}

void HttpClient::SetTimeoutsForTest(std::chrono::milliseconds connect,
                                    std::chrono::milliseconds idleRead) {
  impl_->limits.connect = connect;
  impl_->limits.idleRead = idleRead;
}

void HttpClient::SetMinimumRateForTest(std::int64_t bytesPerSecond, std::chrono::seconds window) {
  impl_->limits.minimumRate = bytesPerSecond;
  impl_->limits.minimumRateWindow = window;
}

}  // namespace kestrune

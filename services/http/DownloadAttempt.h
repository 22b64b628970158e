#pragma once
// One request of a DownloadPool job: the partial file its body goes to, what the resume record
// says of the bytes already there, and the transfer. Made fresh for every request of a job;
// every method runs on the thread that drives the pool.

#include <curl/curl.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "FreeSpaceWatch.h"
#include "Platform.h"
#include "http/CookieJar.h"
#include "http/CurlTransfer.h"
#include "http/DownloadPool.h"
#include "http/GrowingBody.h"
#include "http/ResumeDecision.h"
#include "http/ResumeRecord.h"

namespace kestrune::http {

class DownloadAttempt {
 public:
  // Opens the job's partial: continues what an earlier attempt left when the record vouches for
  // all of it and the partial is a plain file of its own, else starts a clean one (and drops
  // the record). Throws HttpError (Kind::UnknownProtocol, Kind::Tls) and platform::SystemError.
  explicit DownloadAttempt(const DownloadJob& job);
  DownloadAttempt(const DownloadAttempt&) = delete;
  DownloadAttempt& operator=(const DownloadAttempt&) = delete;

  // Points `easy` at the request: the common headers, then Range and If-Range when it
  // continues the partial. The handle forgets it again when the attempt goes.
  void Prepare(CURL* easy, CookieJar& cookies, const std::string& userAgent,
               const TransferLimits& limits, const std::string& caFile);

  Transfer& transfer() { return *transfer_; }
  // The failure of the ended transfer; null when the whole body is in the partial.
  std::exception_ptr Failure(CURLcode result, bool aborted) const;
  // What ClassifyEnd needs of this attempt and its `failure` (Failure's).
  EndedAttempt Ended(const std::exception_ptr& failure, bool aborted) const;

  // After a success: the partial becomes the job's file and the record goes. Returns the
  // failure to do so (a platform::SystemError), else null.
  std::exception_ptr Complete();
  // After a failure part-way: the record that lets the next attempt ask only for the rest.
  void KeepForResume();

  // Bytes of an earlier attempt that the partial keeps; 0 once a whole body replaced them.
  std::int64_t kept() const { return kept_; }
  std::int64_t written() const { return written_; }    // body bytes of this answer in the partial
  std::int64_t expected() const { return expected_; }  // the whole body; 0 when unknown
  bool resumed() const { return decision_ == ResumeDecision::Continue; }
  // The head of a successful answer arrived.
  bool answered() const { return decision_.has_value(); }

 private:
  void OpenPartial();
  // The hooks of the transfer.
  bool TakeHead(const ResponseHead& head, std::int64_t& bound);
  bool TakeBody(std::string_view piece);
  // What TakeHead does for a Continue and a WholeBody decision: append to the kept bytes, or
  // drop them and their record and keep the new answer's record instead.
  void ContinuePartial(std::int64_t& bound);
  void ReplacePartial(const ResponseHead& head);
  // Runs `change` of the partial, through the job's body when it has one.
  void StartBodyOver(const std::function<void()>& change);

  std::string path_;
  std::string partialPath_;
  std::string recordPath_;
  std::int64_t maxBodySize_;
  std::string url_;  // normalized
  bool https_ = false;
  platform::File partial_;
  std::int64_t kept_ = 0;
  bool askedForRest_ = false;  // the request carries Range and If-Range
  std::optional<ResumeRecord> record_;
  bool recordWritten_ = false;  // `record_` is on disk
  std::int64_t written_ = 0;
  std::int64_t expected_ = 0;
  std::optional<ResumeDecision> decision_;  // none until the head of a success arrives
  // A job without a bound: the partial stops before the file system's reserve.
  std::optional<FreeSpaceWatch> space_;
  HeaderList headers_;
  std::optional<Transfer> transfer_;
  std::shared_ptr<GrowingBody> body_;  // the job's, if it is followed
};

}  // namespace kestrune::http

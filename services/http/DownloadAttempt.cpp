#include "http/DownloadAttempt.h"

#include "http/HttpWire.h"

namespace kestrune::http {
namespace {

using Kind = HttpError::Kind;

// Of a resume record nothing past this is read: FormatResumeRecord writes far less.
constexpr std::size_t kMaxRecordSize = 4096;
// A body at least this long has its record written as soon as its head is in, so that a run
// that dies part-way still leaves it resumable; a shorter one gets it only when its transfer
// fails part-way, which spares the files of a many-small-files pass.
constexpr std::int64_t kRecordAtHeadFrom = std::int64_t{1} << 20;

std::optional<ResumeRecord> ReadResumeRecord(const std::string& path) {
  try {
    platform::File file = platform::File::OpenRead(path, platform::File::Share::ReadWrite);
    std::string bytes(kMaxRecordSize + 1, '\0');
    std::size_t size = 0;
    while (size < bytes.size()) {
      std::size_t n = file.Read(bytes.data() + size, bytes.size() - size);
      if (n == 0) break;
      size += n;
    }
    if (size > kMaxRecordSize) return std::nullopt;
    bytes.resize(size);
    return ParseResumeRecord(bytes);
  } catch (const platform::SystemError&) {
    return std::nullopt;
  }
}

// Into a temporary name beside it, then renamed: a reader sees the old record or the new one.
void WriteResumeRecord(const std::string& path, const ResumeRecord& record) {
  const std::string temporary = path + ".tmp";
  platform::RemoveFile(temporary);
  std::string bytes = FormatResumeRecord(record);
  try {
    platform::File file = platform::File::CreateNew(temporary);
    file.Write(bytes.data(), bytes.size());
    file.Close();
    platform::ReplaceFile(temporary, path);
  } catch (...) {
    platform::RemoveFile(temporary);
    throw;
  }
}

}  // namespace

DownloadAttempt::DownloadAttempt(const DownloadJob& job)
    : path_(job.path),
      partialPath_(PartialPath(job.path)),
      recordPath_(ResumeRecordPath(job.path)),
      maxBodySize_(job.maxBodySize),
      url_(NormalizeUrl(job.url)),
      body_(job.body) {
  https_ = UsesTls(url_);
  OpenPartial();
  if (maxBodySize_ == 0) space_.emplace(partialPath_);
}

void DownloadAttempt::OpenPartial() {
  // What an earlier attempt left continues only when the record vouches for all of it and the
  // partial is a plain file of its own: a link would have the bytes appended elsewhere.
  record_ = ReadResumeRecord(recordPath_);
  if (record_ && record_->url == url_) {
    recordWritten_ = true;
    try {
      platform::File file = platform::File::OpenPlainForWrite(partialPath_);
      auto size = static_cast<std::int64_t>(file.Size());
      if (size > 0 && size < record_->length) {
        file.Seek(static_cast<std::uint64_t>(size));
        partial_ = std::move(file);
        kept_ = size;
      }
    } catch (const platform::SystemError&) {
      // No partial, or one that is not a plain file of its own: a clean one below.
    }
  }
  if (!partial_.isOpen()) {
    record_.reset();
    platform::RemoveFile(recordPath_);
    StartBodyOver([this] {
      platform::RemoveFile(partialPath_);
      partial_ = platform::File::CreateNew(partialPath_);
    });
  } else if (body_) {
    body_->Grew(kept_);
  }
  askedForRest_ = kept_ > 0;
}

void DownloadAttempt::StartBodyOver(const std::function<void()>& change) {
  if (body_) {
    body_->StartOver(change);
  } else {
    change();
  }
}

void DownloadAttempt::Prepare(CURL* easy, CookieJar& cookies, const std::string& userAgent,
                              const TransferLimits& limits, const std::string& caFile) {
  AddRequestHeaders(headers_, userAgent, cookies, url_);
  if (askedForRest_) {
    headers_.Add("Range: bytes=" + std::to_string(kept_) + "-");
    headers_.Add("If-Range: " + record_->validator);
  }
  Transfer::Hooks hooks;
  hooks.sink = [this](std::string_view piece) { return TakeBody(piece); };
  hooks.head = [this](const ResponseHead& head, std::int64_t& bound) {
    return TakeHead(head, bound);
  };
  transfer_.emplace(easy, std::move(hooks), maxBodySize_, cookies);
  transfer_->Prepare(url_, headers_, limits, caFile);
}

bool DownloadAttempt::TakeHead(const ResponseHead& head, std::int64_t& bound) {
  decision_ = DecideOnHead(head, kept_, record_);
  switch (*decision_) {
    case ResumeDecision::Continue:
      ContinuePartial(bound);
      return true;
    case ResumeDecision::WholeBody:
      ReplacePartial(head);
      return true;
    case ResumeDecision::StartOver:
      break;
  }
  return false;
}

void DownloadAttempt::ContinuePartial(std::int64_t& bound) {
  expected_ = record_->length;
  // The job's bound holds the kept bytes and the new ones together.
  if (maxBodySize_ > 0) {
    if (kept_ >= maxBodySize_) throw BodyTooLarge();
    bound = maxBodySize_ - kept_;
  }
}

void DownloadAttempt::ReplacePartial(const ResponseHead& head) {
  if (recordWritten_) {
    platform::RemoveFile(recordPath_);
    recordWritten_ = false;
  }
  if (kept_ > 0) {
    StartBodyOver([this] {
      partial_ = platform::File();
      platform::RemoveFile(partialPath_);
      partial_ = platform::File::CreateNew(partialPath_);
    });
    kept_ = 0;
  }
  expected_ = head.chunked ? 0 : head.contentLength.value_or(0);
  record_.reset();
  auto validator = ResumeValidator(head);
  if (validator && !head.chunked && head.contentLength && *head.contentLength > 0) {
    record_ = ResumeRecord{url_, *validator, *head.contentLength};
    if (*head.contentLength >= kRecordAtHeadFrom) {
      WriteResumeRecord(recordPath_, *record_);
      recordWritten_ = true;
    }
  }
}

bool DownloadAttempt::TakeBody(std::string_view piece) {
  const auto before = static_cast<std::uint64_t>(kept_ + written_);
  if (space_ && !space_->Allows(before, piece.size())) {
    throw HttpError(Kind::StreamWrite, "Not enough free space for \"" + partialPath_ + "\": " +
                                           std::to_string(space_->lastFree()) + " bytes free, " +
                                           std::to_string(space_->reserve()) + " kept free");
  }
  partial_.Write(piece.data(), piece.size());
  written_ += static_cast<std::int64_t>(piece.size());
  if (body_) body_->Grew(kept_ + written_);
  return true;
}

std::exception_ptr DownloadAttempt::Failure(CURLcode result, bool aborted) const {
  std::exception_ptr error = transfer_->TransportFailure(result, aborted, https_);
  return error ? error : transfer_->ResponseFailure();
}

EndedAttempt DownloadAttempt::Ended(const std::exception_ptr& failure, bool aborted) const {
  EndedAttempt ended;
  ended.failed = failure != nullptr;
  ended.refusedAtHead = decision_ == ResumeDecision::StartOver;
  ended.askedForRest = askedForRest_;
  ended.disconnected = aborted;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const HttpError& e) {
      ended.kind = e.kind();
      ended.status = e.status();
      ended.retryAfter = transfer_->head().retryAfter;
    } catch (...) {
      // A file's failure or a hook's own: it has no kind, which ClassifyEnd never retries.
    }
  }
  return ended;
}

std::exception_ptr DownloadAttempt::Complete() {
  try {
    partial_.Close();
    if (recordWritten_) platform::RemoveFile(recordPath_);
    const auto rename = [this] { platform::ReplaceFile(partialPath_, path_); };
    if (body_) {
      body_->Arrive(rename);
    } else {
      rename();
    }
  } catch (const platform::SystemError&) {
    return std::current_exception();
  }
  return nullptr;
}

void DownloadAttempt::KeepForResume() {
  if (!record_ || recordWritten_ || written_ <= 0) return;
  try {
    WriteResumeRecord(recordPath_, *record_);
  } catch (const platform::SystemError&) {
    // Without it the next attempt starts over; that is all.
  }
}

}  // namespace kestrune::http

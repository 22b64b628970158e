/*
 * Decides how a download goes on after a ranged answer or an ended attempt. DecideOnHead continues
 * only when a 206 answer's Content-Range picks up exactly at the kept bytes of the recorded
 * length. ClassifyEnd checks its outcomes in this order: success, restart from zero, retry after a
 * pause, final failure.
 */
#include "http/ResumeDecision.h"

namespace kestrune::http {
namespace {

using Kind = HttpError::Kind;

bool Retryable(const EndedAttempt& ended) {
  // A failure without an HttpError kind is never retried.
  if (!ended.kind) return false;
  switch (*ended.kind) {
    case Kind::Transport:
    case Kind::ConnectionClosed:
      return true;
    case Kind::Protocol:
      // 429: too many requests, for now.
      return (ended.status >= 500 && ended.status <= 599) || ended.status == 429;
    default:
      return false;
  }
}

bool RangeRefused(const EndedAttempt& ended) {
  // 416 is the status a server gives for an unsatisfiable range.
  return ended.refusedAtHead || (ended.kind == Kind::Protocol && ended.status == 416);
}

}  // namespace

ResumeDecision DecideOnHead(const ResponseHead& head, std::int64_t kept,
                            const std::optional<ResumeRecord>& record) {
  // Any other status, such as a 200 sending the whole body, is taken as the whole body.
  if (head.status != 206) return ResumeDecision::WholeBody;
  if (kept <= 0 || !record) return ResumeDecision::StartOver;
  const std::int64_t length = record->length;
  const auto range = ParseContentRange(head.contentRange);
  // With a record length of 1000 and 400 kept, this needs "bytes 400-999/1000" and a
  // Content-Length that is either absent or 600.
  const bool continues = range && range->first == kept && range->last == length - 1 &&
                         range->complete == length &&
                         (!head.contentLength || *head.contentLength == length - kept);
  return continues ? ResumeDecision::Continue : ResumeDecision::StartOver;
}

AttemptEnd ClassifyEnd(const EndedAttempt& ended) {
  if (!ended.failed) return AttemptEnd::Succeeded;
  // A refused range leads to a restart only when the rest was asked for and no Disconnect ended
  // the attempt.
  if (!ended.disconnected && ended.askedForRest && RangeRefused(ended))
    return AttemptEnd::StartOver;
  // A retry also needs no Disconnect in progress and retries left; every other case is final.
  if (!ended.disconnected && !ended.disconnecting && ended.retriesLeft > 0 && Retryable(ended))
    return AttemptEnd::RetryAfterPause;
  return AttemptEnd::FailedForGood;
}

}  // namespace kestrune::http

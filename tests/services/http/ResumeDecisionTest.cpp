// The resume protocol's decisions on their own: what a head makes of the kept bytes, and what
// an ended attempt leads to.

#include "http/ResumeDecision.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrune::http {
namespace {

using Kind = HttpError::Kind;

// One head case: the bytes already kept, the saved record's length (or none), the response head's
// status, Content-Range and Content-Length, and the decision DecideOnHead must give.
struct HeadCase {
  const char* name;
  std::int64_t kept;          // asked to continue; 0: asked for the whole body
  std::int64_t recordLength;  // 0: no record
  int status;
  const char* contentRange;
  std::optional<std::int64_t> contentLength;
  ResumeDecision expected;
};

// Continue needs a 206 whose Content-Range starts at the kept count, ends at the record's last
// byte and names the record's complete length. Any Content-Length it sends must equal the rest:
// for 180 kept of 300, that is "bytes 180-299/300" with a length of 120. A 200 or a 204 means the
// whole body comes. Any other 206, including one sent to a request that kept nothing, means
// starting over.
TEST(ResumeDecisionOnHead, OnlyAnExactRestContinues) {
  using enum ResumeDecision;
  const HeadCase cases[] = {
      {"RestWithoutLength", 180, 300, 206, "bytes 180-299/300", std::nullopt, Continue},
      {"RestWithItsLength", 180, 300, 206, "bytes 180-299/300", 120, Continue},
      {"LastByte", 299, 300, 206, "bytes 299-299/300", 1, Continue},
      {"OkIgnoringRange", 180, 300, 200, "", 300, WholeBody},
      {"OkWithARangeHeader", 180, 300, 200, "bytes 180-299/300", 120, WholeBody},
      {"OkToAPlainRequest", 0, 0, 200, "", 300, WholeBody},
      {"NoContentToAPlainRequest", 0, 0, 204, "", std::nullopt, WholeBody},
      {"LengthDisagrees", 180, 300, 206, "bytes 180-299/300", 119, StartOver},
      {"FromElsewhere", 180, 300, 206, "bytes 179-299/300", std::nullopt, StartOver},
      {"ShortOfTheEnd", 180, 300, 206, "bytes 180-298/300", std::nullopt, StartOver},
      {"OtherCompleteLength", 180, 300, 206, "bytes 180-300/301", std::nullopt, StartOver},
      {"UnknownCompleteLength", 180, 300, 206, "bytes 180-299/*", std::nullopt, StartOver},
      {"NoContentRange", 180, 300, 206, "", std::nullopt, StartOver},
      {"PartialToAPlainRequest", 0, 0, 206, "bytes 0-299/300", 300, StartOver},
      {"PartialToAPlainRequestWithRecord", 0, 300, 206, "bytes 0-299/300", 300, StartOver},
  };
  for (const HeadCase& c : cases) {
    ResponseHead head;
    head.status = c.status;
    head.contentRange = c.contentRange;
    head.contentLength = c.contentLength;
    std::optional<ResumeRecord> record;
    // The record is only built when a length is given. Its URL and validator are fixed values, and
    // only its length varies between cases.
    if (c.recordLength > 0) record = ResumeRecord{"http://host/f", "\"v1\"", c.recordLength};
    EXPECT_EQ(DecideOnHead(head, c.kept, record), c.expected) << c.name;
  }
}

// One ended attempt, set with designated initializers so that unnamed fields keep their defaults,
// and the AttemptEnd that ClassifyEnd must return for it.
struct EndCase {
  const char* name;
  EndedAttempt ended;
  AttemptEnd expected;
};

// The rows show how the rules rank. Success wins even as a disconnect comes. A refused range on a
// resumed request starts over, even with no retries left or a disconnect coming, but not once
// already disconnected. The same refusal to a plain request fails for good. Transport errors, a
// closed connection, 429 and 500 to 599 retry after a pause only with retries left and no
// disconnect pending. Other statuses, an unreadable status, a body past its bound, a write or TLS
// error, and a failure with no kind set fail for good.
TEST(ResumeDecisionOnEnd, RefusedRangesStartOverTransientFailuresRetry) {
  using enum AttemptEnd;
  const EndCase cases[] = {
      {"Success", {.retriesLeft = 3}, Succeeded},
      {"SuccessAsADisconnectComes", {.disconnecting = true}, Succeeded},
      {"RefusedHead",
       {.failed = true,
        .kind = Kind::Protocol,
        .status = 206,
        .refusedAtHead = true,
        .askedForRest = true,
        .retriesLeft = 3},
       StartOver},
      {"RefusedHeadAsADisconnectComes",
       {.failed = true,
        .kind = Kind::Protocol,
        .status = 206,
        .refusedAtHead = true,
        .askedForRest = true,
        .disconnecting = true},
       StartOver},
      {"NotSatisfiable",
       {.failed = true, .kind = Kind::Protocol, .status = 416, .askedForRest = true},
       StartOver},
      {"PartialToAPlainRequest",
       {.failed = true,
        .kind = Kind::Protocol,
        .status = 206,
        .refusedAtHead = true,
        .retriesLeft = 3},
       FailedForGood},
      {"NotSatisfiableToAPlainRequest",
       {.failed = true, .kind = Kind::Protocol, .status = 416, .retriesLeft = 3},
       FailedForGood},
      {"RefusedHeadDisconnected",
       {.failed = true,
        .kind = Kind::Protocol,
        .status = 206,
        .refusedAtHead = true,
        .askedForRest = true,
        .disconnected = true,
        .retriesLeft = 3},
       FailedForGood},
      {"Transport", {.failed = true, .kind = Kind::Transport, .retriesLeft = 3}, RetryAfterPause},
      {"CutWhileResuming",
       {.failed = true, .kind = Kind::ConnectionClosed, .askedForRest = true, .retriesLeft = 1},
       RetryAfterPause},
      {"ServerError",
       {.failed = true, .kind = Kind::Protocol, .status = 500, .retriesLeft = 1},
       RetryAfterPause},
      {"LastServerError",
       {.failed = true, .kind = Kind::Protocol, .status = 599, .retriesLeft = 1},
       RetryAfterPause},
      {"NoRetryLeft", {.failed = true, .kind = Kind::Transport, .retriesLeft = 0}, FailedForGood},
      {"TransportAsADisconnectComes",
       {.failed = true, .kind = Kind::Transport, .disconnecting = true, .retriesLeft = 3},
       FailedForGood},
      {"Disconnected",
       {.failed = true, .kind = Kind::ConnectionClosed, .disconnected = true, .retriesLeft = 3},
       FailedForGood},
      {"TooManyRequests",
       {.failed = true, .kind = Kind::Protocol, .status = 429, .retriesLeft = 1},
       RetryAfterPause},
      {"NotFound",
       {.failed = true, .kind = Kind::Protocol, .status = 404, .retriesLeft = 3},
       FailedForGood},
      {"UnreadableStatus",
       {.failed = true, .kind = Kind::Protocol, .status = -1, .retriesLeft = 3},
       FailedForGood},
      {"TooLarge", {.failed = true, .kind = Kind::MaxBodySize, .retriesLeft = 3}, FailedForGood},
      {"NoFreeSpace", {.failed = true, .kind = Kind::StreamWrite, .retriesLeft = 3}, FailedForGood},
      {"Certificate", {.failed = true, .kind = Kind::Tls, .retriesLeft = 3}, FailedForGood},
      {"FileFailure", {.failed = true, .askedForRest = true, .retriesLeft = 3}, FailedForGood},
  };
  // The case name goes into the failure message so that a broken row can be found in the table.
  for (const EndCase& c : cases) EXPECT_EQ(ClassifyEnd(c.ended), c.expected) << c.name;
}

}  // namespace
}  // namespace kestrune::http

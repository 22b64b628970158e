#pragma once
// The two decisions of a resumed download, without I/O: what the head of an answer makes of
// the bytes an earlier attempt kept, and what an attempt whose transfer ended leads to.

#include <cstdint>
#include <optional>

#include "http/HttpError.h"
#include "http/HttpWire.h"
#include "http/ResumeRecord.h"

namespace kestrune::http {

enum class ResumeDecision {
  Continue,   // a 206 with exactly the rest of the body the record describes: append it
  WholeBody,  // any other success carries the whole body: the kept bytes and the record go
  StartOver,  // a 206 that does not continue the kept bytes: refuse the answer
};

// For the head of a successful (2xx) answer to a request that asked to continue the first
// `kept` bytes of the body `record` describes (kept 0: asked for the whole body). A 206 to a
// request that asked for no range, or without a record, is StartOver too.
ResumeDecision DecideOnHead(const ResponseHead& head, std::int64_t kept,
                            const std::optional<ResumeRecord>& record);

enum class AttemptEnd {
  Succeeded,        // the whole body is in the partial
  RetryAfterPause,  // ask again, for the rest, after a pause
  StartOver,        // not a retry: the partial goes and the whole body is asked for at once
  FailedForGood,    // the job ends with the attempt's failure
};

// What is known of an attempt once its transfer ended.
struct EndedAttempt {
  bool failed = false;
  // Of a failure that is an HttpError; none for a file's failure.
  std::optional<HttpError::Kind> kind{};
  int status = 0;              // of a Kind::Protocol failure
  std::string retryAfter{};    // the answer's Retry-After, raw
  bool refusedAtHead = false;  // its head was decided StartOver
  bool askedForRest = false;   // the request carried Range and If-Range
  bool disconnected = false;   // a Disconnect ended this transfer
  bool disconnecting = false;  // a Disconnect came: no pause begins
  int retriesLeft = 0;
};

// A refused range (a StartOver head, or a 416) of a request that asked for the rest starts over;
// a transport failure or a 5xx is retried while retries are left; nothing after a Disconnect.
AttemptEnd ClassifyEnd(const EndedAttempt& ended);

}  // namespace kestrune::http

// Response parsing without a socket: the bytes are a response as a server would send it.
// The head goes line by line into ResponseHead, its validators and range through their
// readers, the rest through the chunk decoder when the head says so, the body against a small
// bound as the client keeps it, and through the charset choice and conversion. The head's
// cookies go into a cookie store, and its Retry-After into the retry pause. The same bytes are
// also read as a resume record, and the body as gzip when the head says it is.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <random>
#include <string>
#include <string_view>

#include "http/BodyText.h"
#include "http/CookieJar.h"
#include "http/Gzip.h"
#include "http/HttpError.h"
#include "http/HttpWire.h"
#include "http/ResumeRecord.h"
#include "http/RetryPause.h"

namespace {

// Small, so that fuzzed bodies pass it often.
constexpr std::int64_t kBodyBound = 300;

// The bound keeps all of a body that fits and exactly kBodyBound bytes of one that does not,
// however the body is sliced, and refuses an announced length only when it is above the bound.
void CheckBound(const kestrune::http::ResponseHead& head, std::string_view body) {
  kestrune::http::BodyLimit limit(kBodyBound);
  if (limit.RefusesAnnounced(head)) {
    if (head.chunked || !head.contentLength || *head.contentLength <= kBodyBound) __builtin_trap();
    return;
  }
  std::string kept;
  std::string_view rest = body;
  for (std::size_t piece = 1; !rest.empty(); piece = piece * 3 % 97 + 1) {
    std::string_view next = rest.substr(0, piece);
    rest.remove_prefix(next.size());
    std::size_t keep = limit.Take(next.size());
    if (keep > next.size()) __builtin_trap();
    kept.append(next.substr(0, keep));
  }
  const bool fits = static_cast<std::int64_t>(body.size()) <= kBodyBound;
  if (kept != body.substr(0, fits ? body.size() : static_cast<std::size_t>(kBodyBound)))
    __builtin_trap();
  if (limit.Exceeded() == fits) __builtin_trap();
}

// Whatever a server's Retry-After says, a launcher waits no longer than the cap, and never a
// negative time.
void CheckRetryAfter(const kestrune::http::ResponseHead& head) {
  std::mt19937_64 random(1);
  const kestrune::http::RetryRules rules;
  for (const int status : {503, 429, 500}) {
    const auto pause = kestrune::http::RetryPause(
        3, status, head.retryAfter, std::chrono::system_clock::time_point{}, random, rules);
    if (pause.count() < 0 ||
        pause > std::max<std::chrono::milliseconds>(rules.retryAfterCap, rules.ceiling)) {
      __builtin_trap();
    }
  }
}

// What the resumed transfer would send back or rely on is well formed.
void CheckResumeHeaders(const kestrune::http::ResponseHead& head) {
  auto printable = [](std::string_view text) {
    for (char c : text)
      if (static_cast<unsigned char>(c) < 0x21 && c != ' ') return false;
    for (char c : text)
      if (static_cast<unsigned char>(c) > 0x7E) return false;
    return true;
  };
  if (auto tag = kestrune::http::StrongEntityTag(head.etag)) {
    if (*tag != head.etag || tag->size() < 2 || tag->front() != '"' || tag->back() != '"' ||
        !printable(*tag) || tag->find(' ') != std::string::npos)
      __builtin_trap();
  }
  if (kestrune::http::IsHttpDate(head.lastModified) &&
      (head.lastModified.size() != 29 || !printable(head.lastModified)))
    __builtin_trap();
  if (auto validator = kestrune::http::ResumeValidator(head)) {
    if (*validator != head.etag && *validator != head.lastModified) __builtin_trap();
  }
  if (auto range = kestrune::http::ParseContentRange(head.contentRange)) {
    if (range->first < 0 || range->first > range->last || range->last >= range->complete)
      __builtin_trap();
  }
}

// Whatever a head sets, the Cookie line sent back is one line of printable text, and nothing of
// it goes to another site.
void CheckCookies(const kestrune::http::ResponseHead& head) {
  kestrune::http::CookieJar jar;
  const std::time_t now = 1'800'000'000;
  jar.Store("http://www.example.com/game/list.xml", head, now);
  for (const char* url : {"http://www.example.com/game/files/a.lzma", "https://example.com/",
                          "http://www.example.com/"}) {
    for (char c : jar.ValueFor(url, now)) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
    }
  }
  if (!jar.ValueFor("http://other.test/game/list.xml", now).empty()) __builtin_trap();
  if (!jar.ValueFor("http://www.example.com.other.test/game/", now).empty()) __builtin_trap();
}

// A gzip body decodes within its bound or is refused as a failure of ours, nothing else.
void CheckGzip(const kestrune::http::ResponseHead& head, std::string_view body) {
  if (!kestrune::http::IsGzipCoding(head.contentEncoding)) return;
  try {
    if (static_cast<std::int64_t>(kestrune::http::Gunzip(body, 4096).size()) > 4096)
      __builtin_trap();
  } catch (const kestrune::HttpError& e) {
    if (e.kind() != kestrune::HttpError::Kind::Protocol &&
        e.kind() != kestrune::HttpError::Kind::MaxBodySize)
      __builtin_trap();
  }
}

// A record read from any bytes is one that writing it again gives back byte for byte.
void CheckResumeRecord(std::string_view bytes) {
  auto record = kestrune::http::ParseResumeRecord(bytes);
  if (!record) return;
  if (record->length <= 0 || record->url.empty()) __builtin_trap();
  if (kestrune::http::FormatResumeRecord(*record) != bytes) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckResumeRecord(input);
  kestrune::http::ResponseHead head;
  bool complete = false;
  while (!input.empty() && !complete) {
    std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end == std::string_view::npos ? input.size() : end + 1);
    input.remove_prefix(line.size());
    if (kestrune::http::LineLengthWithoutEnd(line) > 16384) return 0;
    complete = head.AddLine(line) && !head.Informational();
  }
  CheckResumeHeaders(head);
  CheckCookies(head);
  CheckRetryAfter(head);
  std::string body;
  if (head.chunked) {
    kestrune::http::ChunkedDecoder chunks;
    // Split feeding must give what one feed gives.
    std::size_t half = input.size() / 2;
    chunks.Feed(input.substr(0, half), [&](std::string_view piece) { body.append(piece); });
    chunks.Feed(input.substr(half), [&](std::string_view piece) { body.append(piece); });
    std::string whole;
    kestrune::http::ChunkedDecoder once;
    once.Feed(input, [&](std::string_view piece) { whole.append(piece); });
    if (whole != body || once.Done() != chunks.Done()) __builtin_trap();
  } else {
    body.assign(input);
  }
  CheckBound(head, body);
  CheckGzip(head, body);
  std::string text = kestrune::http::BodyToText(head.contentType, body);
  if (body.empty() != text.empty()) __builtin_trap();
  (void)head.HasBody();
  return 0;
}

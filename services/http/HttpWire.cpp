/*
 * Holds the transport-free parts of a GET. It rewrites URLs before sending, gathers a response
 * head line by line into ResponseHead, and checks the header values a resumed transfer sends back
 * (strong ETag, fixed-form HTTP date, Content-Range). It also counts body bytes against a bound
 * and decodes chunked framing one byte at a time. AddLine fills the fields that HasBody,
 * BodyLimit::RefusesAnnounced and ResumeValidator read later. ChunkedDecoder::Feed passes data
 * runs to its sink itself and hands each framing byte to Step. Only NormalizeUrl throws; the rest
 * report bad input as nullopt, false or the Failed state.
 */
#include "http/HttpWire.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "http/AsciiText.h"
#include "http/HttpError.h"

namespace kestrune::http {
namespace {

// Header names and values: blanks around them, and a stray CR or LF left at the end.
std::string_view TrimHeader(std::string_view s) {
  // Only the trailing side also drops CR and LF: a line ending in CR CR LF still has one CR after
  // LineLengthWithoutEnd, and it must not reach a stored value.
  return Trim(s, " \t", " \t\r\n");
}

[[noreturn]] void UnknownProtocol() {
  throw HttpError(HttpError::Kind::UnknownProtocol, "Unknown Protocol");
}

// True when the authority ends in ":digits" (outside an IPv6 literal).
bool HasPort(std::string_view authority) {
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == authority.size()) return false;
  // A ']' after the last colon means that colon sits inside an IPv6 literal: "[::1]" has no port,
  // "[::1]:80" has one. "user:pw@host" fails the digit loop below.
  if (authority.find(']', colon) != std::string_view::npos) return false;
  for (char c : authority.substr(colon + 1))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string NormalizeUrl(std::string_view url) {
  std::size_t sep = url.find("://");
  // sep == 0 is an empty scheme, as in "://host".
  if (sep == std::string_view::npos || sep == 0) UnknownProtocol();
  std::string scheme;
  for (char c : url.substr(0, sep)) scheme += LowerAscii(c);
  std::string rest(url.substr(sep + 3));

  // Windows-style relative paths arrive glued onto URLs; only the part before the query counts.
  std::size_t queryStart = rest.find_first_of("?#");
  // When there is no query or fragment, queryStart is npos and the whole rest is scanned;
  // backslashes after '?' or '#' stay as they are.
  for (std::size_t i = 0; i < rest.size() && i < queryStart; ++i)
    if (rest[i] == '\\') rest[i] = '/';

  // The authority is cut after the backslash rewrite, so "host\dir" yields authority "host" and
  // path "/dir".
  std::size_t pathStart = rest.find_first_of("/?#");
  std::string_view authority = std::string_view(rest).substr(0, pathStart);
  if (scheme != "http" && scheme != "https") {
    if (!HasPort(authority)) UnknownProtocol();
    scheme = "http";
  }

  std::string out = scheme + "://";
  out += authority;
  // With no path the URL is returned without a trailing slash.
  if (pathStart == std::string::npos) return out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The authority is copied unencoded; only path and query bytes are encoded. An existing '%' is
  // printable and is kept, so "%20" is not encoded twice. A space becomes "%20", and the byte 0xC3
  // becomes "%C3".
  for (std::size_t i = pathStart; i < rest.size(); ++i) {
    auto b = static_cast<unsigned char>(rest[i]);
    if (b == '#') break;
    if (b <= 0x20 || b >= 0x7F) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

std::size_t LineLengthWithoutEnd(std::string_view line) {
  std::size_t n = line.size();
  // LF is removed first, then CR: "abc\r\n", "abc\n" and "abc\r" all give 3.
  if (n > 0 && line[n - 1] == '\n') --n;
  if (n > 0 && line[n - 1] == '\r') --n;
  return n;
}

bool ResponseHead::AddLine(std::string_view line) {
  std::string_view text = line.substr(0, LineLengthWithoutEnd(line));
  if (text.empty()) return true;
  if (text.size() >= 5 && text.substr(0, 5) == "HTTP/") {
    *this = ResponseHead{};
    statusLine = std::string(text);
    std::size_t space = text.find(' ');
    int code = -1;
    if (space != std::string_view::npos) {
      // The three characters after the first space must all be digits: "HTTP/1.1 200 OK" gives
      // 200, while "HTTP/1.1 2x0" leaves -1.
      std::string_view digits = text.substr(space + 1, 3);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
      if (ec != std::errc() || end != digits.data() + digits.size()) code = -1;
    }
    status = code;
    return false;
  }
  std::size_t colon = text.find(':');
  // A line with no colon is ignored and does not end the head.
  if (colon == std::string_view::npos) return false;
  std::string_view name = TrimHeader(text.substr(0, colon));
  std::string_view value = TrimHeader(text.substr(colon + 1));
  if (EqualsNoCase(name, "Content-Type")) {
    contentType = std::string(value);
  } else if (EqualsNoCase(name, "Content-Length")) {
    std::int64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    // Only a whole non-negative decimal is stored. "12abc" or "-1" leaves the field as it was, and
    // a later valid duplicate overwrites an earlier one.
    if (ec == std::errc() && end == value.data() + value.size() && length >= 0)
      contentLength = length;
  } else if (EqualsNoCase(name, "Transfer-Encoding")) {
    // The last coding decides; only "chunked" is ever applied by a server to a GET reply.
    std::size_t comma = value.rfind(',');
    // "gzip, chunked" counts as chunked, "chunked, gzip" does not; a later Transfer-Encoding
    // header overrides an earlier one.
    std::string_view last =
        TrimHeader(comma == std::string_view::npos ? value : value.substr(comma + 1));
    chunked = EqualsNoCase(last, "chunked");
  } else if (EqualsNoCase(name, "ETag")) {
    etag = std::string(value);
  } else if (EqualsNoCase(name, "Last-Modified")) {
    lastModified = std::string(value);
  } else if (EqualsNoCase(name, "Content-Range")) {
    contentRange = std::string(value);
  } else if (EqualsNoCase(name, "Content-Encoding")) {
    // Cut to 64 bytes, as Retry-After below, so a long value is never stored whole.
    contentEncoding = std::string(value.substr(0, 64));
  } else if (EqualsNoCase(name, "Retry-After")) {
    retryAfter = std::string(value.substr(0, 64));
  } else if (EqualsNoCase(name, "Set-Cookie")) {
    // Cookies past kMaxCookies are dropped without notice.
    if (setCookies.size() < kMaxCookies) setCookies.emplace_back(value);
  }
  return false;
}

std::optional<std::string> StrongEntityTag(std::string_view value) {
  // A weak tag such as W/"x" fails here because it does not start with a quote. A value of just
  // two quotes passes, since the loop below then has nothing to check.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  // Kept short: it goes back out in a header line of ours.
  if (value.size() > 1024) return std::nullopt;
  for (char c : value.substr(1, value.size() - 2)) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E || b == '"') return std::nullopt;
  }
  return std::string(value);
}

bool IsHttpDate(std::string_view v) {
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (v.size() != 29) return false;
  // Bounds are only checked from above, so day 00 passes here and only ParseHttpDate rejects it.
  // Seconds may reach 60, and the weekday is not checked against the date.
  auto digits = [&](std::size_t at, std::size_t count, int max) {
    int n = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (v[i] < '0' || v[i] > '9') return false;
      n = n * 10 + (v[i] - '0');
    }
    return n <= max;
  };
  auto oneOf = [&](std::size_t at, const auto& names) {
    return std::find(std::begin(names), std::end(names), v.substr(at, 3)) != std::end(names);
  };
  return oneOf(0, kDays) && v.substr(3, 2) == ", " && digits(5, 2, 31) && v[7] == ' ' &&
         oneOf(8, kMonths) && v[11] == ' ' && digits(12, 4, 9999) && v[16] == ' ' &&
         digits(17, 2, 23) && v[19] == ':' && digits(20, 2, 59) && v[22] == ':' &&
         digits(23, 2, 60) && v.substr(25) == " GMT";
}

std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view v) {
  if (!IsHttpDate(v)) return std::nullopt;
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const auto number = [v](std::size_t at, std::size_t count) {
    int n = 0;
    for (std::size_t i = at; i < at + count; ++i) n = n * 10 + (v[i] - '0');
    return n;
  };
  using namespace std::chrono;
  // IsHttpDate has already matched the month name, so find never returns npos: "Nov" is at 30, and
  // 30 / 3 + 1 = 11.
  const year_month_day date{year(number(12, 4)),
                            month(static_cast<unsigned>(kMonths.find(v.substr(8, 3)) / 3 + 1)),
                            day(static_cast<unsigned>(number(5, 2)))};
  // This rejects dates that have the right shape but do not exist, such as day 31 in Feb or day
  // 00.
  if (!date.ok()) return std::nullopt;
  // A second of 60 simply rolls into the next minute.
  return sys_days(date) + hours(number(17, 2)) + minutes(number(20, 2)) + seconds(number(23, 2));
}

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  // Digits only, at most 18 of them: no sign, no blanks, no overflow.
  auto number = [](std::string_view text) -> std::optional<std::int64_t> {
    // Eighteen nines is below 2^63, so the loop below cannot overflow.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t n = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  if (value.size() < 6 || !EqualsNoCase(value.substr(0, 6), "bytes ")) return std::nullopt;
  std::string_view rest = value.substr(6);
  std::size_t dash = rest.find('-');
  std::size_t slash = rest.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  auto first = number(rest.substr(0, dash));
  auto last = number(rest.substr(dash + 1, slash - dash - 1));
  auto complete = number(rest.substr(slash + 1));
  // last must be below complete, so "bytes 0-200/200" fails.
  if (!first || !last || !complete || *first > *last || *last >= *complete) return std::nullopt;
  return ContentRange{*first, *last, *complete};
}

std::optional<std::string> ResumeValidator(const ResponseHead& head) {
  // A strong tag wins over the date; a weak tag falls through to Last-Modified.
  if (auto tag = StrongEntityTag(head.etag)) return tag;
  if (IsHttpDate(head.lastModified)) return head.lastModified;
  return std::nullopt;
}

bool ResponseHead::HasBody() const {
  if (status == 204 || status == 304) return false;
  // A chunked body counts as present even when a Content-Length of 0 is also sent. With no length
  // at all, a body is assumed.
  if (chunked) return true;
  return !(contentLength && *contentLength == 0);
}

std::size_t BodyLimit::Take(std::size_t size) {
  if (bound_ <= 0) return size;
  // With bound 100, 90 taken and a size of 30, 10 are kept and exceeded_ is set; later calls keep
  // 0. A block that exactly reaches the bound does not set exceeded_.
  auto keep = static_cast<std::size_t>(
      std::min<std::int64_t>(bound_ - taken_, static_cast<std::int64_t>(size)));
  taken_ += static_cast<std::int64_t>(keep);
  if (keep < size) exceeded_ = true;
  return keep;
}

void ChunkedDecoder::Step(char c) {
  auto endOfSizeLine = [this] {
    // A size line without hex digits fails; size 0 is the last chunk and leads to the trailer.
    if (digits_ == 0) {
      state_ = State::Failed;
    } else {
      state_ = remaining_ == 0 ? State::Trailer : State::Data;
    }
  };
  switch (state_) {
    case State::Size: {
      int v = -1;
      if (c >= '0' && c <= '9') v = c - '0';
      if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      if (v >= 0) {
        // 15 hex digits keep the size far below overflow.
        if (++digits_ > 15) state_ = State::Failed;
        remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(v);
      } else if (c == ';' || c == ' ' || c == '\t') {
        state_ = digits_ == 0 ? State::Failed : State::Extension;
      } else if (c == '\n') {
        endOfSizeLine();
      } else if (c != '\r') {
        state_ = State::Failed;
      }
      break;
    }
    case State::Extension:
      // Everything after ';' or a blank is skipped until the line ends, so chunk extensions are
      // ignored.
      if (c == '\n') endOfSizeLine();
      break;
    case State::DataEnd:
      // After the chunk data only CR LF or a bare LF is accepted. The reset lets the next size
      // line start counting from zero.
      if (c == '\n') {
        state_ = State::Size;
        digits_ = 0;
        remaining_ = 0;
      } else if (c != '\r') {
        state_ = State::Failed;
      }
      break;
    case State::Trailer:
      // An empty line ends the body: "0\r\n\r\n" reaches Done. Any other line is a trailer field
      // and is skipped up to its LF.
      if (c == '\n') {
        state_ = State::Done;
      } else if (c != '\r') {
        state_ = State::TrailerLine;
      }
      break;
    case State::TrailerLine:
      if (c == '\n') state_ = State::Trailer;
      break;
    case State::Data:
    // Feed handles Data itself and stops before Done and Failed, so Step has nothing to do in
    // these states.
    case State::Done:
    case State::Failed:
      break;
  }
}

}  // namespace kestrune::http

#include "http/CookieJar.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

#include "http/AsciiText.h"

namespace kestrune::http {
namespace {

// Name and value together, at most; browsers keep no longer cookie either.
constexpr std::size_t kMaxCookieSize = 4096;
// A longer Max-Age is cut to this, as browsers do.
constexpr std::time_t kMaxAge = 400 * 24 * 3600;

struct Target {
  std::string_view host;
  std::string_view path;  // without the query; "/" at least
  bool https = false;
};

// Host and path of a URL as NormalizeUrl gives it.
Target Split(std::string_view url) {
  Target t;
  t.https = url.starts_with("https://");
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  const std::size_t pathStart = std::min(url.find_first_of("/?", start), url.size());
  t.host = url.substr(start, pathStart - start);
  if (std::size_t at = t.host.rfind('@'); at != std::string_view::npos)
    t.host.remove_prefix(at + 1);
  if (t.host.starts_with('[')) {
    t.host = t.host.substr(1, t.host.find(']') - 1);
  } else if (std::size_t colon = t.host.find(':'); colon != std::string_view::npos) {
    t.host = t.host.substr(0, colon);
  }
  t.path = url.substr(pathStart);
  t.path = t.path.substr(0, t.path.find('?'));
  if (t.path.empty()) t.path = "/";
  return t;
}

std::string_view TrimBlanks(std::string_view s) {
  return Trim(s, " \t", " \t");
}

bool IsIpAddress(std::string_view host) {
  return host.find(':') != std::string_view::npos ||
         std::all_of(host.begin(), host.end(),
                     [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// `host` is `domain` or one of its subdomains; an address only ever matches itself.
bool DomainMatches(std::string_view host, std::string_view domain) {
  if (EqualsNoCase(host, domain)) return true;
  if (IsIpAddress(host) || host.size() <= domain.size()) return false;
  const std::size_t dot = host.size() - domain.size() - 1;
  return host[dot] == '.' && EqualsNoCase(host.substr(dot + 1), domain);
}

// "/dir" matches "/dir", "/dir/" and "/dir/x", not "/directory".
bool PathMatches(std::string_view cookiePath, std::string_view path) {
  if (!path.starts_with(cookiePath)) return false;
  return path.size() == cookiePath.size() || cookiePath.back() == '/' ||
         path[cookiePath.size()] == '/';
}

// The folder of the requested path: where a cookie without Path applies.
std::string_view DefaultPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Seconds of a Max-Age value: nullopt when it is no number.
std::optional<std::int64_t> MaxAgeSeconds(std::string_view v) {
  const bool negative = v.starts_with('-');
  if (negative) v.remove_prefix(1);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc::result_out_of_range) n = kMaxAge;
  return negative ? -n : n;
}

// The name and value of a Set-Cookie line's first part; nullopt when it sets no cookie.
std::optional<std::pair<std::string_view, std::string_view>> NameAndValue(std::string_view pair) {
  const std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = TrimBlanks(pair.substr(0, eq));
  std::string_view value = TrimBlanks(pair.substr(eq + 1));
  if (name.empty() || name.size() + value.size() > kMaxCookieSize || HasControl(name) ||
      HasControl(value))
    return std::nullopt;
  return std::pair{name, value};
}

// The attributes of a Set-Cookie line that say where and how long its cookie applies; of each,
// the last one that can be read counts.
struct Attributes {
  bool refused = false;  // a Domain that the host does not belong to: no cookie at all
  std::optional<std::string_view> domain;  // without leading dots
  std::optional<std::string_view> path;
  bool secure = false;
  std::optional<std::time_t> expires;
  std::optional<std::int64_t> maxAge;
};

// `rest` is what follows the name and value: empty, or ";" and the attributes.
Attributes ReadAttributes(std::string_view rest, std::string_view host) {
  Attributes a;
  for (std::size_t at = 0; at < rest.size() && !a.refused;) {
    const std::size_t end = std::min(rest.find(';', at + 1), rest.size());
    std::string_view attribute = rest.substr(at + 1, end - at - 1);
    at = end;
    const std::size_t sep = attribute.find('=');
    std::string_view key = TrimBlanks(attribute.substr(0, sep));
    std::string_view v =
        sep == std::string_view::npos ? std::string_view() : TrimBlanks(attribute.substr(sep + 1));
    if (EqualsNoCase(key, "Expires")) {
      const std::time_t t = curl_getdate(std::string(v).c_str(), nullptr);
      if (t != -1) a.expires = t;
    } else if (EqualsNoCase(key, "Max-Age")) {
      if (auto seconds = MaxAgeSeconds(v)) a.maxAge = seconds;
    } else if (EqualsNoCase(key, "Domain")) {
      while (v.starts_with('.')) v.remove_prefix(1);
      if (v.empty()) continue;
      // Only for this host or a domain it belongs to, and never for a bare top-level name.
      if (!DomainMatches(host, v) ||
          (v.find('.') == std::string_view::npos && !EqualsNoCase(v, host)))
        a.refused = true;
      else
        a.domain = v;
    } else if (EqualsNoCase(key, "Path")) {
      if (v.starts_with('/')) a.path = v;
    } else if (EqualsNoCase(key, "Secure")) {
      a.secure = true;
    }
  }
  return a;
}

// Max-Age wins over Expires; with neither the cookie lasts as long as the client.
std::optional<std::time_t> Expiry(const Attributes& a, std::time_t now) {
  if (!a.maxAge) return a.expires;
  if (*a.maxAge <= 0) return now;
  return now + static_cast<std::time_t>(std::min<std::int64_t>(*a.maxAge, kMaxAge));
}

}  // namespace

void CookieJar::Store(const std::string& url, const ResponseHead& head, std::time_t now) {
  const Target target = Split(url);
  for (std::string_view line : head.setCookies) {
    const std::string_view pair = line.substr(0, line.find(';'));
    const auto nameValue = NameAndValue(pair);
    if (!nameValue) continue;
    const Attributes attributes = ReadAttributes(line.substr(pair.size()), target.host);
    if (attributes.refused) continue;
    Cookie c;
    c.name = nameValue->first;
    c.value = nameValue->second;
    c.domain = LowerAscii(attributes.domain.value_or(target.host));
    c.hostOnly = !attributes.domain;
    c.path = attributes.path.value_or(DefaultPath(target.path));
    c.secure = attributes.secure;
    c.expires = Expiry(attributes, now);
    Keep(std::move(c), now);
  }
  std::erase_if(cookies_, [now](const Cookie& c) { return c.expires && *c.expires <= now; });
}

void CookieJar::Keep(Cookie c, std::time_t now) {
  const bool expired = c.expires && *c.expires <= now;
  auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& old) {
    return old.name == c.name && old.domain == c.domain && old.path == c.path;
  });
  if (same != cookies_.end()) {
    // The replacement keeps the place of the cookie it replaces.
    if (expired)
      cookies_.erase(same);
    else
      *same = std::move(c);
  } else if (!expired) {
    if (cookies_.size() >= kMaxCookies) cookies_.erase(cookies_.begin());
    cookies_.push_back(std::move(c));
  }
}

std::string CookieJar::ValueFor(const std::string& url, std::time_t now) const {
  const Target target = Split(url);
  // As libcurl had it: this machine counts as a secure peer even over plain http.
  const bool secure = target.https || EqualsNoCase(target.host, "localhost") ||
                      target.host == "127.0.0.1" || target.host == "::1";
  std::vector<const Cookie*> matching;
  for (const Cookie& c : cookies_) {
    if (c.expires && *c.expires <= now) continue;
    if (c.secure && !secure) continue;
    const bool domain =
        c.hostOnly ? EqualsNoCase(target.host, c.domain) : DomainMatches(target.host, c.domain);
    if (domain && PathMatches(c.path, target.path)) matching.push_back(&c);
  }
  std::stable_sort(matching.begin(), matching.end(), [](const Cookie* a, const Cookie* b) {
    return a->path.size() > b->path.size();
  });
  std::string value;
  for (const Cookie* c : matching) {
    if (!value.empty()) value += "; ";
    value.append(c->name).append("=").append(c->value);
  }
  return value;
}

}  // namespace kestrune::http

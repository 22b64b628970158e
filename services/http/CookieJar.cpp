#include "http/CookieJar.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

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

}  // namespace

void CookieJar::Store(const std::string& url, const ResponseHead& head, std::time_t now) {
  const Target target = Split(url);
  for (std::string_view line : head.setCookies) {
    std::string_view pair = line.substr(0, line.find(';'));
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    Cookie c;
    std::string_view name = TrimBlanks(pair.substr(0, eq));
    std::string_view value = TrimBlanks(pair.substr(eq + 1));
    if (name.empty() || name.size() + value.size() > kMaxCookieSize || HasControl(name) ||
        HasControl(value))
      continue;
    c.name = name;
    c.value = value;
    c.domain = LowerAscii(target.host);
    c.path = DefaultPath(target.path);
    std::optional<std::int64_t> maxAge;
    std::optional<std::time_t> expires;
    bool refused = false;
    for (std::size_t at = pair.size(); at < line.size() && !refused;) {
      const std::size_t end = std::min(line.find(';', at + 1), line.size());
      std::string_view attribute = line.substr(at + 1, end - at - 1);
      at = end;
      const std::size_t sep = attribute.find('=');
      std::string_view key = TrimBlanks(attribute.substr(0, sep));
      std::string_view v = sep == std::string_view::npos ? std::string_view()
                                                         : TrimBlanks(attribute.substr(sep + 1));
      if (EqualsNoCase(key, "Expires")) {
        const std::time_t t = curl_getdate(std::string(v).c_str(), nullptr);
        if (t != -1) expires = t;
      } else if (EqualsNoCase(key, "Max-Age")) {
        if (auto seconds = MaxAgeSeconds(v)) maxAge = seconds;
      } else if (EqualsNoCase(key, "Domain")) {
        while (v.starts_with('.')) v.remove_prefix(1);
        if (v.empty()) continue;
        // Only for this host or a domain it belongs to, and never for a bare top-level name.
        if (!DomainMatches(target.host, v) ||
            (v.find('.') == std::string_view::npos && !EqualsNoCase(v, target.host))) {
          refused = true;
          continue;
        }
        c.domain = LowerAscii(v);
        c.hostOnly = false;
      } else if (EqualsNoCase(key, "Path")) {
        if (v.starts_with('/')) c.path = v;
      } else if (EqualsNoCase(key, "Secure")) {
        c.secure = true;
      }
    }
    if (refused) continue;
    if (maxAge) {
      c.expires = *maxAge <= 0
                      ? now
                      : now + static_cast<std::time_t>(std::min<std::int64_t>(*maxAge, kMaxAge));
    } else {
      c.expires = expires;
    }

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
  std::erase_if(cookies_, [now](const Cookie& c) { return c.expires && *c.expires <= now; });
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

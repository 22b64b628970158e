#pragma once
// The cookies that responses to one client set, sent back with its later requests. libcurl's
// own cookie engine stays off: it writes its Cookie line right after Host, before our Accept and
// User-Agent, and it cannot be made to keep cookies without also sending them.

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "http/HttpWire.h"

namespace kestrune::http {

class CookieJar {
 public:
  // Takes the cookies that `head`, the answer to a GET of `url` (as NormalizeUrl gives it), sets
  // at `now`. A cookie replaces the one of the same name, domain and path; an expired one only
  // removes it. A cookie for a domain that the URL's host does not belong to is ignored. Past
  // kMaxCookies the oldest goes.
  void Store(const std::string& url, const ResponseHead& head, std::time_t now);
  // The value of the Cookie header of a GET of `url` at `now`: the cookies whose domain and path
  // match, that have not expired and, over plain http, are not marked Secure (this machine
  // aside), those of the longer path first, then the older first. Empty when none matches.
  std::string ValueFor(const std::string& url, std::time_t now) const;

 private:
  struct Cookie {
    std::string name;
    std::string value;
    std::string domain;    // lower case
    bool hostOnly = true;  // no Domain attribute: this host only, not its subdomains
    std::string path;
    bool secure = false;
    std::optional<std::time_t> expires;  // none: kept for the client's life
  };

  // Takes `c` in place of the cookie of the same name, domain and path, or after the others; an
  // expired one only removes that. Past kMaxCookies the oldest goes.
  void Keep(Cookie c, std::time_t now);

  std::vector<Cookie> cookies_;  // the oldest first
};

}  // namespace kestrune::http

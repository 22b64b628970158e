#pragma once
// Helpers of the wire-level HttpClient tests.

#include <gtest/gtest.h>

#include <string>

#include "LoopbackServer.h"
#include "http/HttpError.h"

namespace kestrune::test {

// Runs `call` and returns the HttpError it throws; fails the test when it throws none.
template <typename Call>
HttpError Failure(Call&& call) {
  try {
    call();
  } catch (const HttpError& e) {
    return e;
  }
  ADD_FAILURE() << "no HttpError thrown";
  return HttpError(HttpError::Kind::Protocol, "none");
}

// The value of a header of a recorded request head, "" when it has none.
inline std::string HeaderValue(const std::string& raw, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  std::size_t at = raw.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return raw.substr(at, raw.find("\r\n", at) - at);
}

// Serves every request on a connection with `reply` until the client closes.
inline LoopbackServer::Script Always(std::string reply) {
  return [reply](LoopbackConnection& c, int) {
    while (!c.ReadRequest().empty()) c.Send(reply);
  };
}

}  // namespace kestrune::test

#pragma once
// Helpers of the wire-level HttpClient tests.

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "http/DownloadPool.h"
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

// Hands `jobs` to a pool in their order, their ids their places; a job's failure, or null, lands
// in `errors` at its id.
struct JobList {
  explicit JobList(std::vector<DownloadJob> all) : jobs(std::move(all)), errors(jobs.size()) {}

  DownloadPool::Events Events() {
    DownloadPool::Events events;
    events.next = [this]() -> DownloadPool::Next {
      if (next == jobs.size()) return DownloadPool::NoMore{};
      return jobs[next++];
    };
    events.finished = [this](const DownloadJob& job, const DownloadResult& r) {
      errors[job.id] = r.error;
    };
    return events;
  }

  std::vector<DownloadJob> jobs;
  std::vector<std::exception_ptr> errors;
  std::size_t next = 0;
};

}  // namespace kestrune::test

/*
 * Makes and frees libcurl easy and multi handles, counting how many are alive process-wide so
 * tests can read that number, and able to fail a chosen making on demand. Each maker runs
 * GlobalInit first and throws a transport error when it gets no handle.
 */
#include "http/CurlHandles.h"

#include <atomic>
#include <string>

#include "http/CurlHandlesForTest.h"
#include "http/CurlTransfer.h"

namespace kestrune::http {
namespace {

std::atomic<long> liveEasy{0};
std::atomic<long> liveMulti{0};
std::atomic<int> failIn{0};  // counts down to the handle that fails (1: the next); 0: none

// Counts failIn down atomically and stops at zero; only the call that finds it at 1 fails. With
// nth 2, the first call goes 2→1 and succeeds, and the second goes 1→0 and fails.
bool FaultNow() {
  int left = failIn.load();
  while (left > 0 && !failIn.compare_exchange_weak(left, left - 1)) {
  }
  return left == 1;
}

HttpError NoHandle(const std::string& kind) {
  return TransportError(0, "libcurl could not make " + kind + " handle.");
}

}  // namespace

void EasyCleanup::operator()(CURL* easy) const noexcept {
  curl_easy_cleanup(easy);
  --liveEasy;
}

void MultiCleanup::operator()(CURLM* multi) const noexcept {
  curl_multi_cleanup(multi);
  --liveMulti;
}

EasyHandle MakeEasyHandle() {
  GlobalInit();
  CURL* easy = FaultNow() ? nullptr : curl_easy_init();
  if (easy == nullptr) throw NoHandle("an easy");
  // Counted only once a handle exists, so a throw leaves the count unchanged.
  ++liveEasy;
  return EasyHandle(easy);
}

MultiHandle MakeMultiHandle() {
  GlobalInit();
  CURLM* multi = FaultNow() ? nullptr : curl_multi_init();
  if (multi == nullptr) throw NoHandle("a multi");
  ++liveMulti;
  return MultiHandle(multi);
}

LiveHandles LiveHandlesForTest() {
  return {liveEasy.load(), liveMulti.load()};
}

void FailHandleForTest(int nth) {
  failIn = nth;
}

}  // namespace kestrune::http

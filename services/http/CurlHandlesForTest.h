#pragma once
// Tests only: the count of libcurl handles and a fault in making one, so that a test can show
// that a set-up failing half-way leaves no handle behind. Without libcurl's header, which the
// tests do not see.

namespace kestrune::http {

// The easy and multi handles made and not yet cleaned up, process-wide.
struct LiveHandles {
  long easy = 0;
  long multi = 0;
};
LiveHandles LiveHandlesForTest();

// The `nth` handle made from now on (easy or multi; 1 is the next) fails as when libcurl makes
// none. 0 disarms it.
void FailHandleForTest(int nth);

}  // namespace kestrune::http

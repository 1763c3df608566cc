// The Notification declared in gtest/internal/custom/gtest-port.h: a
// manual-reset event, set once, waited on by any number of threads.

#include "gtest/internal/custom/gtest-port.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace testing {
namespace internal {

Notification::Notification() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
  if (event_ == nullptr) {
    std::fprintf(stderr, "CreateEventA failed: %lu\n", GetLastError());
    std::abort();
  }
}

Notification::~Notification() { CloseHandle(event_); }

void Notification::Notify() { SetEvent(event_); }

void Notification::WaitForNotification() { WaitForSingleObject(event_, INFINITE); }

}  // namespace internal
}  // namespace testing

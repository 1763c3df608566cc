#pragma once

// Starting the Windows tests' own child programs: the host, the child the
// kill test kills, the shell that sets a folder's flags.

#include <windows.h>

namespace kolmu_impl::test {

// `start` (a CreateProcess call), tried again when the new process ended
// before it had started. Wine answers so, with ERROR_INTERNAL_ERROR, once in
// many hundreds of starts on a busy machine, before a line of the child's
// own code has run: the emulator failed, not the program under test. Any
// other failure, and whatever a child does once it runs, is the caller's to
// judge; GetLastError still tells why the last try failed.
template <typename Start>
BOOL start_child(Start start) {
  for (int attempt = 1;; ++attempt) {
    if (start()) return TRUE;
    if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 5) return FALSE;
    Sleep(100);
  }
}

}  // namespace kolmu_impl::test

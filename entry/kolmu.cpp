// The plug-in's one export. Everything else in the library is hidden.

#include "kolmu.h"

#include "run.h"

// The header's promise to hosts and the longest text the table can give
// are each written once; the build stops if they part.
static_assert(KOLMU_BUFFER_SIZE == kolmu_impl::longest_result,
              "KOLMU_BUFFER_SIZE is the longest result text with its terminator");

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

extern "C" KOLMU_EXPORT int KOLMU_CALL kolmu(void*, void*, char* buffer, void*,
                                             int, int) {
  if (buffer != nullptr) kolmu_impl::answer_job(buffer);
  return 3;
}

#if defined(_WIN32)
// Loading and unloading run nothing of the library's own: every
// notification is answered with success, so a load never fails here.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif

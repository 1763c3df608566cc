// The plug-in's one export. Everything else in the library is hidden.

#include "kolmu.h"

#include "platform/cancellation.h"
#include "run.h"

// The export is declared here alone: kolmu.h is for hosts, which never link
// to it and keep the name kolmu for the pointer they look up.
#if !defined(KOLMU_BUILDING_PLUGIN)
#error "entry/kolmu.cpp is built only through kolmu_add_plugin (CMakeLists.txt)"
#endif
#if defined(_WIN32)
#define KOLMU_EXPORT __declspec(dllexport)
#else
#define KOLMU_EXPORT __attribute__((visibility("default")))
#endif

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
  if (buffer == nullptr) return 3;
  // A host that cancels its thread mid-job has the cancel acted on once the
  // job has finished or failed cleanly and its frames are gone: here, as the
  // call returns, if the thread takes cancellation asynchronously, or at the
  // host's next cancellation point. Unwinding through the job would abort
  // the host. This frame holds nothing to clean up, and is not noexcept.
  const kolmu_impl::platform::CancellationHold hold;
  kolmu_impl::answer_job(buffer);
  hold.release();
  return 3;
}

#if defined(_WIN32)
// Loading and unloading run nothing of the library's own: every
// notification is answered with success, so a load never fails here.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif

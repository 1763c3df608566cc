// Stand-ins for the library, each breaking one thing a host must catch
// (tests/host_test.cpp). Built once per KOLMU_STUB_* definition.

#include <cstring>

#include "kolmu.h"

// kolmu.h leaves exporting to the plug-in's own build; the stubs are
// plug-ins too.
#if defined(_WIN32)
#define KOLMU_EXPORT __declspec(dllexport)
#else
#define KOLMU_EXPORT __attribute__((visibility("default")))
#endif

#if defined(KOLMU_STUB_NO_KOLMU)
// Loads, but has no function of that name.
extern "C" KOLMU_EXPORT int not_kolmu() { return 0; }
#else
extern "C" KOLMU_EXPORT int KOLMU_CALL kolmu(void*, void*, char* buffer, void*, int, int) {
#if defined(KOLMU_STUB_FILLS_BUFFER) || defined(KOLMU_STUB_UNTERMINATED)
  // Every one of the KOLMU_BUFFER_SIZE bytes a host must give: an answer of
  // KOLMU_BUFFER_SIZE - 1 bytes and its terminator, or (unterminated) no
  // terminator at all. A host that gives fewer bytes has its heap
  // overwritten, which the asan preset reports.
  std::memcpy(buffer, "OK: ", 4);
  for (int i = 4; i < KOLMU_BUFFER_SIZE; ++i) buffer[i] = static_cast<char>('a' + i % 26);
#if defined(KOLMU_STUB_FILLS_BUFFER)
  buffer[KOLMU_BUFFER_SIZE - 1] = '\0';
#endif
  return 3;
#elif defined(KOLMU_STUB_RETURNS_7)
  // A plausible answer, but not the result every call must give.
  std::memcpy(buffer, "OK: .", 6);
  return 7;
#else
#error "define one of the KOLMU_STUB_* variants"
#endif
}
#endif

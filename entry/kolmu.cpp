// The plug-in's one export. Everything else in the library is hidden.

#include "kolmu.h"

#include "run.h"

extern "C" KOLMU_EXPORT int KOLMU_CALL kolmu(void*, void*, char* buffer, void*,
                                             int, int) {
  if (buffer != nullptr) kolmu_impl::answer_job(buffer);
  return 3;
}

/* kolmu-c-host: one job from a host written in C, the least a host can be:
   loads the plug-in with dlopen, looks kolmu up, calls it once and prints
   the answer. It links no C++ runtime, so its whole-process time holds
   everything the plug-in itself brings into a host.

     kolmu-c-host LIBRARY FIRST SECOND PERCENT

   Exits 0 when the answer is "OK: .", 1 on any other answer, 2 on bad
   arguments or a library that does not load. */

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "kolmu.h"

int main(int argc, char** argv) {
  char buffer[3 * 128];
  void* library;
  kolmu_function kolmu;
  void* found;
  int length;

  if (argc != 5) {
    fputs("usage: kolmu-c-host LIBRARY FIRST SECOND PERCENT\n", stderr);
    return 2;
  }
  length = snprintf(buffer, sizeof buffer, "%s %s %s", argv[2], argv[3], argv[4]);
  if (length < 0 || (size_t)length >= sizeof buffer) {
    fputs("kolmu-c-host: the job text is too long\n", stderr);
    return 2;
  }
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  found = library ? dlsym(library, "kolmu") : NULL;
  if (found == NULL) {
    fprintf(stderr, "kolmu-c-host: %s\n", dlerror());
    return 2;
  }
  /* POSIX gives a function's address as a void*; copied, not cast, since
     ISO C has no conversion between the two. */
  memcpy(&kolmu, &found, sizeof kolmu);
  kolmu(NULL, NULL, buffer, NULL, 0, 0);
  puts(buffer);
  return strcmp(buffer, "OK: .") == 0 ? 0 : 1;
}

/* A host of the kolmu plug-in in a few dozen lines: loads the plug-in by
   path, runs the one job its command line gives, prints the answer.

     host PLUGIN FIRST SECOND PERCENT
     host /usr/local/lib/kolmu/libkolmu.so day.bmp night.bmp 25
     host.exe C:\kolmu\kolmu.dll day.bmp night.bmp 25

   Exit status: 0 for "OK: .", 1 for an "ERR: " answer, 2 when the plug-in
   cannot be loaded or has no kolmu, 64 for a wrong command line. */
#include <stdio.h>
#include <string.h>

#include "kolmu.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

int main(int argc, char** argv) {
  /* The plug-in may write KOLMU_BUFFER_SIZE bytes whatever the job's length. */
  char buffer[KOLMU_BUFFER_SIZE + 200];
  kolmu_function kolmu;

  if (argc != 5 || strlen(argv[2]) + strlen(argv[3]) + strlen(argv[4]) + 3 > sizeof buffer) {
    fprintf(stderr, "usage: host PLUGIN FIRST SECOND PERCENT\n");
    return 64;
  }
  strcat(strcat(strcat(strcat(strcpy(buffer, argv[2]), " "), argv[3]), " "), argv[4]);

#if defined(_WIN32)
  HMODULE plugin = LoadLibraryA(argv[1]);
  if (plugin == NULL) {
    fprintf(stderr, "cannot load %s (error %lu)\n", argv[1], GetLastError());
    return 2;
  }
  kolmu = (kolmu_function)(void (*)(void))GetProcAddress(plugin, "kolmu");
#else
  void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (plugin == NULL) {
    fprintf(stderr, "cannot load %s\n", dlerror());
    return 2;
  }
  /* POSIX's way to turn dlsym's object pointer into a function pointer. */
  *(void**)&kolmu = dlsym(plugin, "kolmu");
#endif
  if (kolmu == NULL) {
    fprintf(stderr, "%s has no function kolmu\n", argv[1]);
    return 2;
  }

  kolmu(NULL, NULL, buffer, NULL, 0, 0); /* always 3: the answer is the text */
  printf("%s\n", buffer);
  return strncmp(buffer, "OK: ", 4) == 0 ? 0 : 1;
}

// The parent project's host: the header through kolmu::headers, the
// plug-in loaded by the path the parent's build knows.

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "kolmu.h"

static_assert(KOLMU_VERSION_MAJOR >= 1, "kolmu.h carries the version");

// The name is the host's: kolmu.h declares no function of it.
static kolmu_function kolmu = nullptr;

int main() {
  void* handle = dlopen(PLUGIN, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", PLUGIN, dlerror());
    return 1;
  }
  kolmu = reinterpret_cast<kolmu_function>(dlsym(handle, "kolmu"));
  if (kolmu == nullptr) return 1;
  char buffer[KOLMU_BUFFER_SIZE + 64] = "no-such-first.bmp no-such-second.bmp 5";
  const int result = kolmu(nullptr, nullptr, buffer, nullptr, 0, 0);
  const char* want = "ERR: unable to open file 'no-such-first.bmp'...";
  std::printf("kolmu %s: %d \"%s\"\n", KOLMU_VERSION_STRING, result, buffer);
  return result == 3 && std::strcmp(buffer, want) == 0 ? 0 : 1;
}

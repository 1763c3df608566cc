// kolmu-host: runs one job through the kolmu library, as a host program
// would: load the library by path, look "kolmu" up by name, call it.
//
//   kolmu-host [--library PATH] FIRST SECOND PERCENT
//
// The arguments are joined with single spaces into the job text. Prints the
// result text; exits 0 for "OK: .", 1 for an "ERR: " text and 2 when the
// library cannot be loaded or has no kolmu, or (32-bit Windows) when kolmu
// leaves the stack pointer other than where the call found it.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kolmu.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace {

#if defined(_WIN32)
constexpr const char* library_file = "kolmu.dll";
constexpr char separator = '\\';
#else
constexpr const char* library_file = "libkolmu.so";
constexpr char separator = '/';
#endif

// The folder this program lies in, with its trailing separator.
std::string own_folder() {
  std::string path(4096, '\0');
#if defined(_WIN32)
  const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n < path.size() ? n : 0);
#else
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  path.resize(n > 0 && static_cast<std::size_t>(n) < path.size() ? static_cast<std::size_t>(n) : 0);
#endif
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

struct Library {
  void* handle = nullptr;
  kolmu_function function = nullptr;
};

Library open_library(const std::string& path) {
  Library library;
#if defined(_WIN32)
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) return library;
  library.handle = module;
  library.function =
      reinterpret_cast<kolmu_function>(reinterpret_cast<void*>(GetProcAddress(module, "kolmu")));
#else
  library.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library.handle == nullptr) return library;
  library.function = reinterpret_cast<kolmu_function>(dlsym(library.handle, "kolmu"));
#endif
  return library;
}

// Beside this program (a build tree or a Windows install), then in the
// installed library folder.
std::vector<std::string> default_libraries() {
  const std::string folder = own_folder();
  std::vector<std::string> paths{folder + library_file};
#if defined(KOLMU_LIBDIR_FROM_BINDIR)
  paths.push_back(folder + KOLMU_LIBDIR_FROM_BINDIR + separator + library_file);
#endif
  return paths;
}

#if defined(_WIN32) && defined(__i386__)
// Calls kolmu with its six slots pushed by hand and sets `moved` to how far
// the stack pointer moved over the call: 0 for a __stdcall callee, which
// removes its 24 bytes; -24 for one that leaves them (cdecl). The stack
// pointer is restored either way, so a wrong callee is reported, not fatal.
// Not inlined: nothing of the caller's may live in registers the callee may
// change (x87, SSE) across the hand-made call.
__attribute__((noinline)) int call_kolmu(kolmu_function function, char* buffer, long& moved) {
  int result;
  long difference;
  asm volatile(
      "movl %%esp, %%esi\n\t"
      "pushl $0\n\t"  // 6
      "pushl $0\n\t"  // 5
      "pushl $0\n\t"  // 4
      "pushl %[buffer]\n\t"  // 3
      "pushl $0\n\t"  // 2
      "pushl $0\n\t"  // 1
      "call *%[function]\n\t"
      "movl %%esp, %%edi\n\t"
      "subl %%esi, %%edi\n\t"
      "movl %%esi, %%esp"
      : "=a"(result), "=&D"(difference)
      : [buffer] "r"(buffer), [function] "r"(function)
      : "esi", "ecx", "edx", "memory", "cc");
  moved = difference;
  return result;
}
#else
int call_kolmu(kolmu_function function, char* buffer, long& moved) {
  moved = 0;
  return function(nullptr, nullptr, buffer, nullptr, 0, 0);
}
#endif

int usage() {
  std::fputs("usage: kolmu-host [--library PATH] FIRST SECOND PERCENT\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> libraries;
  int first_word = 1;
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    usage();
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--library") == 0) {
    if (argc < 3) return usage();
    libraries.emplace_back(argv[2]);
    first_word = 3;
  } else {
    libraries = default_libraries();
  }

  Library library;
  for (const std::string& path : libraries) {
    library = open_library(path);
    if (library.handle != nullptr) break;
  }
  if (library.handle == nullptr) {
    std::fprintf(stderr, "kolmu-host: cannot load %s\n", libraries.front().c_str());
    return 2;
  }
  if (library.function == nullptr) {
    std::fputs("kolmu-host: the library has no function \"kolmu\"\n", stderr);
    return 2;
  }

  std::string job;
  for (int i = first_word; i < argc; ++i) {
    if (i > first_word) job += ' ';
    job += argv[i];
  }
  // The library writes up to KOLMU_BUFFER_SIZE bytes whatever the job's
  // length, as a real host's fixed buffer would let it.
  std::vector<char> buffer(job.size() + 1 > KOLMU_BUFFER_SIZE ? job.size() + 1 : KOLMU_BUFFER_SIZE);
  std::memcpy(buffer.data(), job.c_str(), job.size() + 1);

  long moved = 0;
  const int result = call_kolmu(library.function, buffer.data(), moved);
  if (moved != 0) {
    std::fprintf(stderr,
                 "kolmu-host: the stack pointer moved by %ld bytes over the call: "
                 "kolmu must remove exactly its 24 bytes of arguments (__stdcall)\n",
                 moved);
    return 2;
  }
  std::printf("%s\n", buffer.data());
  if (result != 3) {
    std::fprintf(stderr, "kolmu-host: kolmu returned %d, not 3\n", result);
    return 2;
  }
  return std::strncmp(buffer.data(), "OK: ", 4) == 0 ? 0 : 1;
}

// kolmu-job-loop: N jobs in a row in one process, as a host that mixes job
// after job: loads the library once (dlopen, or LoadLibraryA on Windows),
// then calls kolmu N times with the same job. Prints the mean wall and CPU
// (user + system) time of one call in nanoseconds, as kolmu-bound --jobs
// does for the least a job must do.
//
//   kolmu-job-loop --library PATH --jobs N FIRST SECOND PERCENT
//
// Exits 0, 1 when a call answers anything but "OK: .", 2 on bad arguments or
// a library that does not load.

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "kolmu.h"

namespace {

using kolmu_bench::cpu_ns;
using kolmu_bench::now_ns;

#if defined(_WIN32)
kolmu_function load(const char* path) {
  const HMODULE library = ::LoadLibraryA(path);
  if (library == nullptr) return nullptr;
  return reinterpret_cast<kolmu_function>(reinterpret_cast<void (*)()>(::GetProcAddress(library, "kolmu")));
}
#else
kolmu_function load(const char* path) {
  void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  return reinterpret_cast<kolmu_function>(::dlsym(library, "kolmu"));
}
#endif

int usage() {
  std::fputs("usage: kolmu-job-loop --library PATH --jobs N FIRST SECOND PERCENT\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8 || std::strcmp(argv[1], "--library") != 0 || std::strcmp(argv[3], "--jobs") != 0)
    return usage();
  const long jobs = std::strtol(argv[4], nullptr, 10);
  if (jobs <= 0) return usage();
  const kolmu_function kolmu = load(argv[2]);
  if (kolmu == nullptr) {
    std::fprintf(stderr, "kolmu-job-loop: cannot load %s, or it has no function \"kolmu\"\n", argv[2]);
    return 2;
  }

  const std::string job = std::string(argv[5]) + ' ' + argv[6] + ' ' + argv[7];
  std::vector<char> buffer(job.size() + 1 > KOLMU_BUFFER_SIZE ? job.size() + 1 : KOLMU_BUFFER_SIZE);
  const double start = now_ns(), start_cpu = cpu_ns();
  for (long n = 0; n < jobs; ++n) {
    // Each call gets the job text afresh, since the answer overwrites it.
    std::memcpy(buffer.data(), job.c_str(), job.size() + 1);
    kolmu(nullptr, nullptr, buffer.data(), nullptr, 0, 0);
    if (std::strcmp(buffer.data(), "OK: .") != 0) {
      std::fprintf(stderr, "kolmu-job-loop: call %ld answered %s\n", n, buffer.data());
      return 1;
    }
  }
  std::printf("%.0f ns per job, %.0f ns of CPU per job\n", (now_ns() - start) / static_cast<double>(jobs),
              (cpu_ns() - start_cpu) / static_cast<double>(jobs));
  return 0;
}

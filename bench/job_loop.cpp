// kolmu-job-loop: N jobs in a row in one process, as a host that mixes job
// after job: loads the library once with dlopen, then calls kolmu N times
// with the same job. Prints the mean time of one call in nanoseconds, as
// kolmu-bound --jobs does for the least a job must do.
//
//   kolmu-job-loop --library PATH --jobs N FIRST SECOND PERCENT
//
// Exits 0, 1 when a call answers anything but "OK: .", 2 on bad arguments or
// a library that does not load.

#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kolmu.h"

namespace {

double now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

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
  void* library = ::dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "kolmu-job-loop: cannot load %s\n", argv[2]);
    return 2;
  }
  const auto kolmu = reinterpret_cast<kolmu_function>(::dlsym(library, "kolmu"));
  if (kolmu == nullptr) {
    std::fputs("kolmu-job-loop: the library has no function \"kolmu\"\n", stderr);
    return 2;
  }

  const std::string job = std::string(argv[5]) + ' ' + argv[6] + ' ' + argv[7];
  std::vector<char> buffer(job.size() + 1 > KOLMU_BUFFER_SIZE ? job.size() + 1 : KOLMU_BUFFER_SIZE);
  const double start = now_ns();
  for (long n = 0; n < jobs; ++n) {
    // Each call gets the job text afresh, since the answer overwrites it.
    std::memcpy(buffer.data(), job.c_str(), job.size() + 1);
    kolmu(nullptr, nullptr, buffer.data(), nullptr, 0, 0);
    if (std::strcmp(buffer.data(), "OK: .") != 0) {
      std::fprintf(stderr, "kolmu-job-loop: call %ld answered %s\n", n, buffer.data());
      return 1;
    }
  }
  std::printf("%.0f ns per job\n", (now_ns() - start) / static_cast<double>(jobs));
  return 0;
}

// kolmu-bound: the least any design of a job must do with the files, and
// nothing more. It opens both inputs, reads them through two windows of a
// job's size, reserves the output's length with fallocate, writes the
// output from the first window and renames it over an existing OUT. No
// checks, no header, no arithmetic, no choice of name. A job's time over
// this program's is what kolmu adds, the mix included.
//
// That leaves out the one thing every design must also do, mix the pixels;
// --mix puts it in, done the fastest way known: the library's own kernel,
// the widest this CPU has, on each window past the 54 header bytes, as a
// job mixes them. A job's time over the mixing bound is what kolmu adds to
// the least the work needs.
//
//   kolmu-bound [--window BYTES] [--jobs N] [--exchange] [--mix PERCENT] FIRST SECOND OUT
//
// --window  the window's length (default: the library's window_length)
// --jobs    N jobs in a row in this one process, the windows allocated once
//           and so cache-hot; prints the mean wall and CPU (user + system)
//           time of one job in nanoseconds, as kolmu-job-loop does for the
//           library
// --exchange  puts the output in place with renameat2(RENAME_EXCHANGE)
//           and then unlinks the old file, in place of one rename
// --mix     mixes the second window into the first before each write, with
//           PERCENT (0..100) the second's weight, through blend/blend.h's
//           form for the pair's depth (read from the first window: 24 and 32
//           bits mix bytes, 16 bits words; any other depth is refused)
//
// OUT must exist already: a job that replaces no file is not the case being
// measured. Exits 0, or 1 with a message when a call fails.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "bitmap/bitmap.h"
#include "blend/blend.h"
#include "clock.h"

namespace {

using kolmu_bench::cpu_ns;
using kolmu_bench::now_ns;

[[noreturn]] void fail(const char* what, const std::string& name) {
  std::fprintf(stderr, "kolmu-bound: %s %s: %s\n", what, name.c_str(), std::strerror(errno));
  std::exit(1);
}

void read_at(int fd, unsigned char* bytes, std::size_t count, off_t offset, const char* name) {
  while (count > 0) {
    const ssize_t n = ::pread(fd, bytes, count, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot read", name);
    bytes += n;
    offset += n;
    count -= static_cast<std::size_t>(n);
  }
}

void write_all(int fd, const unsigned char* bytes, std::size_t count, const std::string& name) {
  while (count > 0) {
    const ssize_t n = ::write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write", name);
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
}

struct Job {
  const char* first;
  const char* second;
  const char* out;
  std::string temporary;
  bool exchange = false;
  std::int32_t percent = -1;  // no mixing
};

// The job's choice of form for a depth, from the header at the start of
// the first window; only a whole header is looked at.
kolmu_impl::Mix depth_form(const unsigned char* start, std::size_t count, const char* name) {
  if (count < kolmu_impl::offset::pixels) {
    errno = EINVAL;
    fail("has no whole header:", name);
  }
  const unsigned bits = start[kolmu_impl::offset::bits_per_pixel] |
                        static_cast<unsigned>(start[kolmu_impl::offset::bits_per_pixel + 1]) << 8;
  if (const kolmu_impl::Mix mix = kolmu_impl::mix_for(static_cast<std::uint16_t>(bits))) return mix;
  errno = EINVAL;
  fail("has a depth no job mixes:", name);
}

void run_job(const Job& job, unsigned char* a, unsigned char* b, std::size_t window) {
  const int first = ::open(job.first, O_RDONLY | O_CLOEXEC);
  if (first < 0) fail("cannot open", job.first);
  const int second = ::open(job.second, O_RDONLY | O_CLOEXEC);
  if (second < 0) fail("cannot open", job.second);
  struct stat info {};
  if (::fstat(first, &info) != 0) fail("cannot measure", job.first);
  const auto length = static_cast<std::size_t>(info.st_size);

  const int out = ::open(job.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) fail("cannot create", job.temporary);
  if (length > 0 && ::fallocate(out, 0, 0, static_cast<off_t>(length)) != 0)
    fail("cannot reserve", job.temporary);
  kolmu_impl::Mix mix = nullptr;
  for (std::size_t at = 0; at < length; at += window) {
    const std::size_t count = length - at < window ? length - at : window;
    read_at(first, a, count, static_cast<off_t>(at), job.first);
    read_at(second, b, count, static_cast<off_t>(at), job.second);
    if (job.percent >= 0) {
      if (at == 0) mix = depth_form(a, count, job.first);
      const std::size_t headers = at < kolmu_impl::offset::pixels ? kolmu_impl::offset::pixels - at : 0;
      if (count > headers) mix(a + headers, b + headers, count - headers, job.percent);
    }
    write_all(out, a, count, job.temporary);
  }
  if (::close(out) != 0) fail("cannot close", job.temporary);
  if (job.exchange) {
    // The new file takes the old one's name and the old one the temporary
    // name, in one step; then the old one goes.
    if (::renameat2(AT_FDCWD, job.temporary.c_str(), AT_FDCWD, job.out, RENAME_EXCHANGE) != 0)
      fail("cannot exchange", job.out);
    if (::unlink(job.temporary.c_str()) != 0) fail("cannot unlink", job.temporary);
  } else if (::rename(job.temporary.c_str(), job.out) != 0) {
    fail("cannot rename over", job.out);
  }
  ::close(second);
  ::close(first);
}

int usage() {
  std::fputs("usage: kolmu-bound [--window BYTES] [--jobs N] [--exchange] [--mix PERCENT] FIRST SECOND OUT\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t window = kolmu_impl::window_length;
  long jobs = 0;
  Job job{};
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    if (std::strcmp(argv[i], "--exchange") == 0) {
      job.exchange = true;
    } else if (std::strcmp(argv[i], "--window") == 0 && i + 1 < argc) {
      window = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--jobs") == 0 && i + 1 < argc) {
      jobs = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--mix") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const long percent = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || percent < 0 || percent > 100) return usage();
      job.percent = static_cast<std::int32_t>(percent);
    } else {
      return usage();
    }
  }
  if (argc - i != 3 || window == 0 || jobs < 0) return usage();
  // As the job's windows: whole words past whole headers, so that no 16-bit
  // word is split between two windows.
  if (job.percent >= 0 && (window % 2 != 0 || window < kolmu_impl::offset::pixels)) return usage();
  job.first = argv[i];
  job.second = argv[i + 1];
  job.out = argv[i + 2];
  job.temporary = std::string(job.out) + ".bound.tmp";
  struct stat old {};
  if (::stat(job.out, &old) != 0) fail("needs an existing", job.out);

  const std::unique_ptr<unsigned char[]> a(new (std::nothrow) unsigned char[window]);
  const std::unique_ptr<unsigned char[]> b(new (std::nothrow) unsigned char[window]);
  if (!a || !b) fail("cannot allocate", "two windows");
  if (jobs == 0) {
    run_job(job, a.get(), b.get(), window);
    return 0;
  }
  const double start = now_ns(), start_cpu = cpu_ns();
  for (long n = 0; n < jobs; ++n) run_job(job, a.get(), b.get(), window);
  std::printf("%.0f ns per job, %.0f ns of CPU per job\n", (now_ns() - start) / static_cast<double>(jobs),
              (cpu_ns() - start_cpu) / static_cast<double>(jobs));
  return 0;
}

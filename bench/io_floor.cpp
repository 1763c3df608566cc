// kolmu-io-floor: the least a job can cost. Reads two files whole, one read
// each, into fresh buffers (plain new[], as any program would), writes the
// first buffer to OUT and does nothing else: no checks, no arithmetic, no
// temporary file. A job's time over this program's is what kolmu adds.
//
//   kolmu-io-floor FIRST SECOND OUT

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>

namespace {

struct Held {
  std::unique_ptr<unsigned char[]> bytes;
  std::size_t length = 0;
};

bool read_whole(const char* name, Held& held) {
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0;
  if (ok) {
    held.length = static_cast<std::size_t>(info.st_size);
    held.bytes.reset(new (std::nothrow) unsigned char[held.length > 0 ? held.length : 1]);
    ok = held.bytes && ::read(fd, held.bytes.get(), held.length) == static_cast<ssize_t>(held.length);
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: kolmu-io-floor FIRST SECOND OUT\n", stderr);
    return 2;
  }
  Held first, second;
  if (!read_whole(argv[1], first) || !read_whole(argv[2], second)) {
    std::fputs("kolmu-io-floor: cannot read an input\n", stderr);
    return 1;
  }
  const int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 || ::write(fd, first.bytes.get(), first.length) != static_cast<ssize_t>(first.length) ||
      ::close(fd) != 0) {
    std::fputs("kolmu-io-floor: cannot write the output\n", stderr);
    return 1;
  }
  return 0;
}

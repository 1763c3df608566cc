#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "file.h"
#include "posix_calls.h"

namespace kolmu_impl::platform {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) sys::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Hands the descriptor back so that its close can be checked.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool read_all(int fd, unsigned char* bytes, std::size_t length) noexcept {
  while (length > 0) {
    const ssize_t n = sys::read(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    // End of file before `length`: the file shrank after it was measured.
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const unsigned char* bytes, std::size_t length) noexcept {
  while (length > 0) {
    const ssize_t n = sys::write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// A name no other program would choose: ".kolmu-" and 16 hex digits.
void make_temporary_name(char (&name)[32]) noexcept {
  unsigned long long r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    r = static_cast<unsigned long long>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^
        static_cast<unsigned long long>(now.tv_sec) ^
        static_cast<unsigned long long>(::getpid()) << 32 ^
        static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&name));
  }
  std::snprintf(name, sizeof name, ".kolmu-%016llx.tmp", r);
}

}  // namespace

void FreeBuffer::operator()(unsigned char* bytes) const noexcept {
  sys::release(bytes);
}

Buffer allocate_buffer(std::size_t length) noexcept {
  return Buffer(sys::allocate(length > 0 ? length : 1));
}

bool read_file(const char* name, Buffer& bytes, std::int32_t& length) noexcept {
  // O_NONBLOCK: a FIFO with no writer must not hang the host. O_NOCTTY: a
  // terminal named as input must not become the host's controlling one.
  Descriptor fd(sys::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0));
  if (fd.get() < 0) return false;
  struct stat info {};
  if (sys::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (info.st_size < 0 || info.st_size >= max_file_length) return false;
  const auto size = static_cast<std::size_t>(info.st_size);
  Buffer buffer = allocate_buffer(size);
  if (!buffer || !read_all(fd.get(), buffer.get(), size)) return false;
  bytes = std::move(buffer);
  length = static_cast<std::int32_t>(size);
  return true;
}

bool replace_file(const char* name, const unsigned char* bytes,
                  std::size_t length) noexcept {
  char temporary[32];
  int raw = -1;
  // O_EXCL and a fresh random name: concurrent jobs never share a file, and
  // a job never opens, and so never deletes, a file it did not create.
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    make_temporary_name(temporary);
    raw = sys::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) return false;
  }
  if (raw < 0) return false;
  Descriptor fd(raw);
  const bool written = write_all(fd.get(), bytes, length) &&
                       sys::close(fd.release()) == 0 &&
                       sys::rename(temporary, name) == 0;
  if (!written) sys::unlink(temporary);
  return written;
}

}  // namespace kolmu_impl::platform

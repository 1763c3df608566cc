// The real system calls behind platform/posix_calls.h. Keep this file free
// of anything else: a test that replaces these definitions must replace all
// that the file holds, or the link fails on a duplicate.

#include "posix_calls.h"

#include "memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace kolmu_impl::platform::sys {

int open(const char* name, int flags, mode_t mode) noexcept {
  return ::open(name, flags, mode);
}

int fstat(int fd, struct stat* info) noexcept { return ::fstat(fd, info); }

ssize_t read(int fd, void* bytes, std::size_t length) noexcept {
  return ::read(fd, bytes, length);
}

ssize_t write(int fd, const void* bytes, std::size_t length) noexcept {
  return ::write(fd, bytes, length);
}

int close(int fd) noexcept { return ::close(fd); }

int rename(const char* from, const char* to) noexcept {
  return std::rename(from, to);
}

int unlink(const char* name) noexcept { return ::unlink(name); }

unsigned char* allocate(std::size_t length) noexcept {
  return allocate_pages(length);
}

void release(unsigned char* bytes) noexcept { release_pages(bytes); }

}  // namespace kolmu_impl::platform::sys

// The real system calls behind platform/posix_calls.h. Keep this file free
// of anything else: a test that replaces these definitions must replace all
// that the file holds, or the link fails on a duplicate.
//
// The stat calls and getrandom are made as system calls: built against a
// newer glibc, their wrappers bind to symbol versions that glibc 2.17 lacks.

#include "posix_calls.h"

#include <fcntl.h>
#include <linux/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kolmu_impl::platform::sys {

int openat(int folder, const char* name, int flags, mode_t mode) noexcept {
  return ::openat(folder, name, flags, mode);
}

int fstat(int fd, struct stat* info) noexcept {
  return static_cast<int>(::syscall(SYS_fstat, fd, info));
}

int fstatat(int folder, const char* name, struct stat* info, int flags) noexcept {
  return static_cast<int>(::syscall(SYS_newfstatat, folder, name, info, flags));
}

int faccessat(int folder, const char* name, int mode, int flags) noexcept {
  return ::faccessat(folder, name, mode, flags);
}

ssize_t pread(int fd, void* bytes, std::size_t length, off_t offset) noexcept {
  return ::pread(fd, bytes, length, offset);
}

ssize_t write(int fd, const void* bytes, std::size_t length) noexcept {
  return ::write(fd, bytes, length);
}

int fallocate(int fd, int mode, off_t length) noexcept {
  return ::fallocate(fd, mode, 0, length);
}

int ftruncate(int fd, off_t length) noexcept { return ::ftruncate(fd, length); }

int fchmod(int fd, mode_t mode) noexcept { return ::fchmod(fd, mode); }

int fchown(int fd, uid_t owner, gid_t group) noexcept { return ::fchown(fd, owner, group); }

int close(int fd) noexcept { return ::close(fd); }

int renameat(int folder, const char* from, const char* to) noexcept {
  return ::renameat(folder, from, folder, to);
}

int unlinkat(int folder, const char* name) noexcept { return ::unlinkat(folder, name, 0); }

bool random(void* bytes, std::size_t length) noexcept {
  return ::syscall(SYS_getrandom, bytes, length, GRND_NONBLOCK) == static_cast<long>(length);
}

unsigned char* allocate(std::size_t length) noexcept {
  return static_cast<unsigned char*>(std::malloc(length > 0 ? length : 1));
}

void release(unsigned char* bytes) noexcept { std::free(bytes); }

}  // namespace kolmu_impl::platform::sys

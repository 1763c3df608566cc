// The real system calls behind platform/linux/linux_calls.h. Keep this file
// free of anything else: a test that replaces these definitions must
// replace all that the file holds, or the link fails on a duplicate.
//
// Every symbol taken from glibc here exists in glibc 2.17. The stat calls
// (statx too) and fcntl are made as system calls: built against a newer glibc, their
// wrappers bind to symbol versions that older ones lack.

#include "linux_calls.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

ssize_t pwrite(int fd, const void* bytes, std::size_t length, off_t offset) noexcept {
  return ::pwrite(fd, bytes, length, offset);
}

int fallocate(int fd, int mode, off_t length) noexcept {
  return ::fallocate(fd, mode, 0, length);
}

int ftruncate(int fd, off_t length) noexcept { return ::ftruncate(fd, length); }

int fchmod(int fd, mode_t mode) noexcept { return ::fchmod(fd, mode); }

int fchown(int fd, uid_t owner, gid_t group) noexcept { return ::fchown(fd, owner, group); }

int dup(int fd) noexcept { return static_cast<int>(::syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 0)); }

int close(int fd) noexcept { return ::close(fd); }

int renameat(int folder, const char* from, const char* to) noexcept {
  return ::renameat(folder, from, folder, to);
}

int rename_noreplace(int folder, const char* from, const char* to) noexcept {
  return static_cast<int>(::syscall(SYS_renameat2, folder, from, folder, to, RENAME_NOREPLACE));
}

int unlinkat(int folder, const char* name) noexcept { return ::unlinkat(folder, name, 0); }

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) noexcept {
  return ::linkat(from_folder, from, to_folder, to, flags);
}

ssize_t getxattr(const char* path, const char* name, void* value, std::size_t size) noexcept {
  return ::getxattr(path, name, value, size);
}

ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) noexcept {
  return ::fgetxattr(fd, name, value, size);
}

int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) noexcept {
  return ::fsetxattr(fd, name, value, size, flags);
}

int fremovexattr(int fd, const char* name) noexcept { return ::fremovexattr(fd, name); }

namespace {

int set_lock(int fd, short type) noexcept {
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  return static_cast<int>(::syscall(SYS_fcntl, fd, F_OFD_SETLK, &whole));
}

}  // namespace

int lock(int fd) noexcept { return set_lock(fd, F_WRLCK); }

int unlock(int fd) noexcept { return set_lock(fd, F_UNLCK); }

int attributes(int fd, std::uint64_t* attributes, std::uint64_t* known) noexcept {
  struct statx info {};
  const auto result = ::syscall(SYS_statx, fd, "", AT_EMPTY_PATH, 0u, &info);
  *attributes = info.stx_attributes & info.stx_attributes_mask;
  *known = info.stx_attributes_mask;
  return static_cast<int>(result);
}

int inode_flags(int fd, unsigned* flags) noexcept {
  int bits = 0;
  const int result = ::ioctl(fd, FS_IOC_GETFLAGS, &bits);
  *flags = static_cast<unsigned>(bits);
  return result;
}

int fstatfs(int fd, struct statfs* info) noexcept { return ::fstatfs(fd, info); }

int getrlimit(int resource, struct rlimit* limit) noexcept {
  return ::getrlimit(static_cast<__rlimit_resource_t>(resource), limit);
}

uid_t geteuid() noexcept { return ::geteuid(); }

gid_t getegid() noexcept { return ::getegid(); }

int getgroups(int count, gid_t* groups) noexcept { return ::getgroups(count, groups); }

std::uint64_t clock_ms() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

// The caller's cancellation is held off (cancellation.h), so this sleep,
// a cancellation point, never ends the job half-way.
void pause() noexcept {
  timespec one{0, 1000000};
  ::nanosleep(&one, nullptr);
}

// The clock, where this call's frame lies and a counter, mixed: enough for
// names that O_EXCL checks, and nothing that loads, blocks or enters the
// kernel (the clock is read in user space). The frame's address differs
// between threads and, with address-space randomisation, between
// processes; two processes that share it (a fork) and the counter's value
// still differ in the nanoseconds, and a name they share after all is
// taken: O_EXCL and the link's EEXIST settle it, and another is drawn.
std::uint64_t clock_mix() noexcept {
  static std::atomic<std::uint64_t> counter{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto frame = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&now));
  std::uint64_t mixed = static_cast<std::uint64_t>(now.tv_nsec) ^
                        static_cast<std::uint64_t>(now.tv_sec) << 30 ^ frame << 20 ^
                        counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull;
  mixed ^= mixed >> 31;
  mixed *= 0xBF58476D1CE4E5B9ull;
  mixed ^= mixed >> 29;
  return mixed;
}

unsigned char* allocate(std::size_t length) noexcept {
  return static_cast<unsigned char*>(std::malloc(length > 0 ? length : 1));
}

void release(unsigned char* bytes) noexcept { std::free(bytes); }

}  // namespace kolmu_impl::platform::sys

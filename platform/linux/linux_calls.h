#pragma once

// The system calls that file_linux.cpp makes, each behind a plain function.
// linux_calls.cpp defines them as the calls themselves and is what every
// build ships. The fault-injection tests link their own definitions instead
// (tests/fault_calls.cpp): an object given to the linker directly wins over
// an archive member, so linux_calls.o is then never pulled in, and the
// shipped library is built exactly as without the tests.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace kolmu_impl::platform::sys {

int openat(int folder, const char* name, int flags, mode_t mode) noexcept;
int fstat(int fd, struct stat* info) noexcept;
int fstatat(int folder, const char* name, struct stat* info, int flags) noexcept;
int faccessat(int folder, const char* name, int mode, int flags) noexcept;
ssize_t pread(int fd, void* bytes, std::size_t length, off_t offset) noexcept;
ssize_t write(int fd, const void* bytes, std::size_t length) noexcept;
ssize_t pwrite(int fd, const void* bytes, std::size_t length, off_t offset) noexcept;
int fallocate(int fd, int mode, off_t length) noexcept;  // from offset 0
int ftruncate(int fd, off_t length) noexcept;
int fchmod(int fd, mode_t mode) noexcept;
int fchown(int fd, uid_t owner, gid_t group) noexcept;
int dup(int fd) noexcept;
int close(int fd) noexcept;
int renameat(int folder, const char* from, const char* to) noexcept;
// renameat2 with RENAME_NOREPLACE, in one folder.
int rename_noreplace(int folder, const char* from, const char* to) noexcept;
int unlinkat(int folder, const char* name) noexcept;
int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) noexcept;
ssize_t getxattr(const char* path, const char* name, void* value, std::size_t size) noexcept;
ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) noexcept;
int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) noexcept;
int fremovexattr(int fd, const char* name) noexcept;
// An exclusive OFD lock on the whole file, never waited for (F_OFD_SETLK),
// and its release.
int lock(int fd) noexcept;
int unlock(int fd) noexcept;
// The attributes statx reports of an open file or folder (STATX_ATTR_*),
// and which of them its file system reports at all.
int attributes(int fd, std::uint64_t* attributes, std::uint64_t* known) noexcept;
// The inode flags (FS_*_FL) of an open file or folder, FS_IOC_GETFLAGS.
int inode_flags(int fd, unsigned* flags) noexcept;
// The file system's figures and kind (f_type) for an open file.
int fstatfs(int fd, struct statfs* info) noexcept;
int getrlimit(int resource, struct rlimit* limit) noexcept;
uid_t geteuid() noexcept;
gid_t getegid() noexcept;
int getgroups(int count, gid_t* groups) noexcept;

// A monotonic clock in milliseconds, and a sleep of about one.
std::uint64_t clock_ms() noexcept;
void pause() noexcept;

// The clock, the process and a count, mixed: bits for a temporary file's
// name, different on each call within a process and across processes.
// O_EXCL settles what collides.
std::uint64_t clock_mix() noexcept;

// The memory under a HeapBlock: null when it cannot be had, never throws.
unsigned char* allocate(std::size_t length) noexcept;
void release(unsigned char* bytes) noexcept;

}  // namespace kolmu_impl::platform::sys

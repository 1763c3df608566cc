/*
 * Gives the simulated calls in tests/sim_fs.cpp a way to the real file system once
 * sim::use_disk(true) is set. A wrapper there logs the call and runs the events due, then forwards
 * its arguments here; a scheduled failure usually returns first, leaving the disk untouched.
 * Parameter types must match the definitions, or the program does not link.
 */
#pragma once

// The real calls, as tests/sim_disk.cpp compiles them from
// platform/linux/linux_calls.cpp: the same list as platform/linux/linux_calls.h.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace kolmu_impl::platform::disk {

int openat(int folder, const char* name, int flags, mode_t mode) noexcept;
int fstat(int fd, struct stat* info) noexcept;
int fstatat(int folder, const char* name, struct stat* info, int flags) noexcept;
int faccessat(int folder, const char* name, int mode, int flags) noexcept;
// An event may cut a transfer: the wrapper then asks for half, 10 bytes becoming 5, while a length
// of 1 stays 1.
ssize_t pread(int fd, void* bytes, std::size_t length, off_t offset) noexcept;
ssize_t write(int fd, const void* bytes, std::size_t length) noexcept;
ssize_t pwrite(int fd, const void* bytes, std::size_t length, off_t offset) noexcept;
int fallocate(int fd, int mode, off_t length) noexcept;
int ftruncate(int fd, off_t length) noexcept;
int fchmod(int fd, mode_t mode) noexcept;
int fchown(int fd, uid_t owner, gid_t group) noexcept;
int dup(int fd) noexcept;
// Reached even when an event fails the close, so that the real descriptor is still released.
int close(int fd) noexcept;
int renameat(int folder, const char* from, const char* to) noexcept;
int rename_noreplace(int folder, const char* from, const char* to) noexcept;
int unlinkat(int folder, const char* name) noexcept;
int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) noexcept;
ssize_t getxattr(const char* path, const char* name, void* value, std::size_t size) noexcept;
ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) noexcept;
int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) noexcept;
int fremovexattr(int fd, const char* name) noexcept;
int lock(int fd) noexcept;
int unlock(int fd) noexcept;
int attributes(int fd, std::uint64_t* attributes, std::uint64_t* known) noexcept;
int inode_flags(int fd, unsigned* flags) noexcept;
int fstatfs(int fd, struct statfs* info) noexcept;
int getrlimit(int resource, struct rlimit* limit) noexcept;
uid_t geteuid() noexcept;
gid_t getegid() noexcept;
int getgroups(int count, gid_t* groups) noexcept;
// Forwarded together with pause(): on the disk the simulated clock stands still, so a wait timed
// by it would not end.
std::uint64_t clock_ms() noexcept;
void pause() noexcept;
std::uint64_t clock_mix() noexcept;

}  // namespace kolmu_impl::platform::disk

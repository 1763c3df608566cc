#pragma once

// The system calls that file_posix.cpp makes, each behind a plain function.
// posix_calls.cpp defines them as the calls themselves and is what every
// build ships. The fault-injection tests link their own definitions instead
// (tests/fault_calls.cpp): an object given to the linker directly wins over
// an archive member, so posix_calls.o is then never pulled in, and the
// shipped library is built exactly as without the tests.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace kolmu_impl::platform::sys {

int open(const char* name, int flags, mode_t mode) noexcept;
int fstat(int fd, struct stat* info) noexcept;
ssize_t read(int fd, void* bytes, std::size_t length) noexcept;
ssize_t write(int fd, const void* bytes, std::size_t length) noexcept;
int close(int fd) noexcept;
int rename(const char* from, const char* to) noexcept;
int unlink(const char* name) noexcept;

// The memory under a Buffer: null when it cannot be had, never throws.
unsigned char* allocate(std::size_t length) noexcept;
void release(unsigned char* bytes) noexcept;

}  // namespace kolmu_impl::platform::sys

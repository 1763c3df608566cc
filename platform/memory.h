#pragma once

// The memory under a Buffer on POSIX systems. Kept apart from the file calls
// so that whatever stands between file_posix.cpp and the system can hand
// its allocations here unchanged.

#include <cstddef>

namespace kolmu_impl::platform {

// `length` bytes (one if zero), or null; never throws. A buffer of 2 MiB or
// more starts on a 2 MiB boundary and asks the kernel for huge pages: the
// read into a fresh buffer is mostly page faults, and with one fault per
// 2 MiB instead of one per 4 KiB a 48 MiB read took 9 ms instead of 43.
// (Under a hypervisor that takes idle free memory back, a huge page faulted
// in from such memory costs more than small pages; see README.md.) The
// request is advice only; where it is refused the buffer is as good.
unsigned char* allocate_pages(std::size_t length) noexcept;

// Releases what allocate_pages gave; null is allowed.
void release_pages(unsigned char* bytes) noexcept;

}  // namespace kolmu_impl::platform

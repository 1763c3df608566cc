#pragma once

// The file system as a job needs it: read one regular file whole, and replace
// one file in a single step. Everything platform-specific lives behind here.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kolmu_impl::platform {

struct FreeBuffer {
  void operator()(unsigned char* bytes) const noexcept;
};
using Buffer = std::unique_ptr<unsigned char[], FreeBuffer>;

// Files this long or longer are refused: a length must fit a signed 32-bit
// value with room to spare for the arithmetic on offsets.
inline constexpr std::int64_t max_file_length = std::int64_t{1} << 31;

// A buffer for `length` bytes, or null when it cannot be had. Never throws.
Buffer allocate_buffer(std::size_t length) noexcept;

// Reads the regular file `name` whole. Returns false, with nothing held,
// when it cannot be opened, is not a regular file (directories, FIFOs,
// devices and sockets are refused without blocking), is max_file_length or
// longer, or cannot be read to its last byte.
bool read_file(const char* name, Buffer& bytes, std::int32_t& length) noexcept;

// Writes `bytes` to a new temporary file in the current directory, then
// renames it over `name` in one step. Returns false when any step fails; the
// old `name`, if any, is then as it was and no temporary file remains.
bool replace_file(const char* name, const unsigned char* bytes,
                  std::size_t length) noexcept;

}  // namespace kolmu_impl::platform

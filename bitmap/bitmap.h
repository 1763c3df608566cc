#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file.h"

namespace kolmu_impl {

// The few places in a bitmap file that a job reads, little-endian. The file
// is never decoded: everything from `pixels` on is mixed as it lies.
namespace offset {
constexpr std::size_t signature = 0;       // "BM"
constexpr std::size_t width = 18;          // int32
constexpr std::size_t height = 22;         // int32, sign included
constexpr std::size_t bits_per_pixel = 28; // uint16
constexpr std::size_t pixels = 54;         // past both headers
}  // namespace offset

// A shorter file cannot hold the fields above and is not taken as a bitmap.
inline constexpr std::int32_t min_length = 30;

inline constexpr char output_name[] = "kolmu.bmp";

// How much of each file a job holds at a time. A whole number of 16-bit
// words, so that a word never straddles two windows (the pixels start on
// an even offset). The length is the fastest the window benchmark found
// (README.md, "Performance"); KOLMU_WINDOW_LENGTH is set only by the
// benchmark build's variants of the library (bench/CMakeLists.txt).
#if defined(KOLMU_WINDOW_LENGTH)
inline constexpr std::size_t window_length = KOLMU_WINDOW_LENGTH;
#else
inline constexpr std::size_t window_length = std::size_t{256} << 10;
#endif
static_assert(window_length % 2 == 0 && window_length > offset::pixels);

// One input file: open and measured, then its first window read, which
// holds its headers (all of a file shorter than both). The rest is read
// window by window as the job runs.
struct OpenBitmap {
  platform::Input file;
  unsigned char header[offset::pixels] = {};
  std::int32_t length = 0;
  // Whether the job's window holds the file's first bytes: false after
  // read_start had to fall back on the headers alone.
  bool window_read = false;
};

// False when the file cannot be opened (see platform::Input::open).
bool open_bitmap(const platform::Folder& folder, const char* name, OpenBitmap& bitmap) noexcept;

// Reads the file's first `room` bytes (all of a shorter file) into `window`
// in one read, and copies its headers from there. Without a window (the
// job's memory was refused), or where that read fails, the headers alone
// are read, so that the file is judged as it would be on its headers; only
// then is window_read false. False when not even the headers can be read.
bool read_start(OpenBitmap& bitmap, unsigned char* window, std::size_t room) noexcept;

// True for a file of at least min_length bytes that begins with "BM".
bool has_signature(const OpenBitmap& bitmap) noexcept;

// True when width, height (sign included), bits per pixel and length agree.
// Both must have passed has_signature.
bool check_pair(const OpenBitmap& first, const OpenBitmap& second) noexcept;

std::uint16_t bits_per_pixel(const OpenBitmap& bitmap) noexcept;

}  // namespace kolmu_impl

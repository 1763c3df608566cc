#include "bitmap.h"

#include <cstring>

namespace kolmu_impl {
namespace {

std::uint32_t read_u32(const OpenBitmap& bitmap, std::size_t at) noexcept {
  const unsigned char* p = bitmap.header + at;
  // Each byte is widened to unsigned first; as an int, a top byte of 0x80 shifted by 24 would
  // reach the sign bit.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
         std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

bool open_bitmap(const platform::Folder& folder, const char* name, OpenBitmap& bitmap) noexcept {
  if (!bitmap.file.open(folder, name)) return false;
  bitmap.length = bitmap.file.length();
  return true;
}

bool read_start(OpenBitmap& bitmap, unsigned char* window, std::size_t room) noexcept {
  const auto length = static_cast<std::size_t>(bitmap.length);
  const std::size_t held = length < offset::pixels ? length : offset::pixels;
  const std::size_t count = length < room ? length : room;
  if (window != nullptr && count >= held) {
    if (bitmap.file.read_at(0, window, count)) {
      std::memcpy(bitmap.header, window, held);
      bitmap.window_read = true;
      return true;
    }
    // Where the headers were all the window asked for, a second try would
    // only ask again.
    if (count == held) return false;
  }
  // A read past the headers that fails must not make a file that is no
  // bitmap, or not the other's match, answer otherwise than its headers
  // make it; the job answers that it cannot be read once they pass. A
  // window smaller than the headers is the first file's length, shorter
  // than this one, so the pair is refused on their lengths.
  return bitmap.file.read_at(0, bitmap.header, held);
}

bool has_signature(const OpenBitmap& bitmap) noexcept {
  // At 30 bytes, even the last field read, bytes 28 and 29, came from the file.
  return bitmap.length >= min_length &&
         bitmap.header[offset::signature] == 'B' &&
         bitmap.header[offset::signature + 1] == 'M';
}

// The lengths are compared too: the mix runs over one length, which must lie
// within both files.
bool check_pair(const OpenBitmap& first, const OpenBitmap& second) noexcept {
  // Raw bits are compared, so heights 4 and -4 differ.
  return read_u32(first, offset::width) == read_u32(second, offset::width) &&
         read_u32(first, offset::height) == read_u32(second, offset::height) &&
         bits_per_pixel(first) == bits_per_pixel(second) &&
         first.length == second.length;
}

std::uint16_t bits_per_pixel(const OpenBitmap& bitmap) noexcept {
  const unsigned char* p = bitmap.header + offset::bits_per_pixel;
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

}  // namespace kolmu_impl

#include "bitmap.h"


namespace kolmu_impl {
namespace {

std::uint32_t read_u32(const LoadedBitmap& bitmap, std::size_t at) noexcept {
  const unsigned char* p = bitmap.bytes.get() + at;
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
         std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

bool load_bitmap(const char* name, LoadedBitmap& bitmap) noexcept {
  return platform::read_file(name, bitmap.bytes, bitmap.length);
}

bool has_signature(const LoadedBitmap& bitmap) noexcept {
  return bitmap.length >= min_length &&
         bitmap.bytes[offset::signature] == 'B' &&
         bitmap.bytes[offset::signature + 1] == 'M';
}

// The lengths are compared too: the mix runs over one length, which must lie
// within both buffers.
bool check_pair(const LoadedBitmap& first, const LoadedBitmap& second) noexcept {
  return read_u32(first, offset::width) == read_u32(second, offset::width) &&
         read_u32(first, offset::height) == read_u32(second, offset::height) &&
         bits_per_pixel(first) == bits_per_pixel(second) &&
         first.length == second.length;
}

std::uint16_t bits_per_pixel(const LoadedBitmap& bitmap) noexcept {
  const unsigned char* p = bitmap.bytes.get() + offset::bits_per_pixel;
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

bool write_output(const LoadedBitmap& bitmap) noexcept {
  return platform::replace_file(output_name, bitmap.bytes.get(),
                                static_cast<std::size_t>(bitmap.length));
}

}  // namespace kolmu_impl

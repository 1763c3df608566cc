#pragma once

// Test fixtures made in code: small bitmap files, patched one byte at a time.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bitmap/bitmap.h"

namespace kolmu_impl::test {

using Bytes = std::vector<unsigned char>;

inline void put_le(Bytes& out, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// `length` bytes of a fixed pattern that `seed` picks: two seeds, two runs
// of bytes that differ almost everywhere.
inline Bytes pattern(std::uint32_t seed, std::size_t length) {
  Bytes bytes(length);
  std::uint32_t state = seed * 2654435761u + 1;
  for (unsigned char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<unsigned char>(state >> 24);
  }
  return bytes;
}

// A bitmap with both headers and rows padded to four bytes. Odd widths make
// padding; `seed` picks the pixel bytes, so two seeds give two images.
inline Bytes make_bmp(std::int32_t width, std::int32_t height, std::uint16_t bpp,
                      std::uint32_t seed) {
  const std::uint32_t abs_height = static_cast<std::uint32_t>(height < 0 ? -height : height);
  const std::uint32_t row = (static_cast<std::uint32_t>(width) * bpp + 31) / 32 * 4;
  const std::uint32_t image = row * abs_height;
  constexpr auto headers = static_cast<std::uint32_t>(offset::pixels);
  Bytes out{'B', 'M'};
  // file header
  put_le(out, headers + image, 4);  // file size
  put_le(out, 0, 4);                // reserved
  put_le(out, headers, 4);          // pixel data offset
  // information header
  put_le(out, 40, 4);
  put_le(out, static_cast<std::uint32_t>(width), 4);
  put_le(out, static_cast<std::uint32_t>(height), 4);
  put_le(out, 1, 2);           // planes
  put_le(out, bpp, 2);
  put_le(out, 0, 4);           // compression
  put_le(out, image, 4);
  put_le(out, 2835, 4);        // resolution, 72 dpi
  put_le(out, 2835, 4);
  put_le(out, 0, 4);           // colours used
  put_le(out, 0, 4);           // colours important
  const Bytes pixels = pattern(seed, image);
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

inline Bytes with_byte(Bytes bytes, std::size_t at, unsigned char value) {
  bytes.at(at) = value;
  return bytes;
}

inline Bytes with_u32(Bytes bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(at + static_cast<std::size_t>(i)) = static_cast<unsigned char>(value >> (8 * i));
  return bytes;
}

// The bytes with one more at the end: a pair one byte off in length, or a
// 16-bit file that ends in half a word.
inline Bytes with_extra(Bytes bytes, unsigned char value) {
  bytes.push_back(value);
  return bytes;
}

inline Bytes prefix(const Bytes& bytes, std::size_t length) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

}  // namespace kolmu_impl::test

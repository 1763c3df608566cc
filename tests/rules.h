#pragma once

// The rules a job follows, spelled out the plain way for tests and fuzzers
// to hold the library against: the one-line weighting formula, and what a
// pair of files must be to be mixed.

#include <cstddef>
#include <cstdint>

#include "bitmap/bitmap.h"
#include "entry/result.h"
#include "bmp_writer.h"

namespace kolmu_impl::test {

constexpr int weigh(int d, int s, int p) { return (d * (100 - p) + s * p) / 100; }

// What a job must write: the first file with every byte (24, 32 bits) or
// every word's three fields (16 bits) past the headers weighed.
inline Bytes expected_mix(Bytes first, const Bytes& second, int p, int bpp) {
  if (bpp == 16) {
    for (std::size_t i = offset::pixels; i + 1 < first.size(); i += 2) {
      const int d = first[i] | first[i + 1] << 8;
      const int s = second[i] | second[i + 1] << 8;
      const int w = (weigh(d >> 10, s >> 10, p) << 10) |
                    (weigh(d >> 5 & 31, s >> 5 & 31, p) << 5) | weigh(d & 31, s & 31, p);
      first[i] = static_cast<unsigned char>(w);
      first[i + 1] = static_cast<unsigned char>(w >> 8);
    }
  } else {
    for (std::size_t i = offset::pixels; i < first.size(); ++i)
      first[i] = static_cast<unsigned char>(weigh(first[i], second[i], p));
  }
  return first;
}

// A bitmap is 30 bytes or more and begins "BM".
inline bool is_bitmap(const Bytes& b) {
  return b.size() >= 30 && b[offset::signature] == 'B' && b[offset::signature + 1] == 'M';
}

// A little-endian field of `size` bytes.
inline std::uint32_t field(const Bytes& b, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | b[at + static_cast<std::size_t>(i)];
  return value;
}

inline std::uint32_t depth_of(const Bytes& b) { return field(b, offset::bits_per_pixel, 2); }

// What a job answers for two files that both open: each must be a bitmap,
// the pair must agree in width, height, depth and length, and the depth
// must be 16, 24 or 32.
inline Outcome outcome_of(const Bytes& first, const Bytes& second) {
  if (!is_bitmap(first)) return Outcome::not_bitmap_first;
  if (!is_bitmap(second)) return Outcome::not_bitmap_second;
  const std::uint32_t depth = depth_of(first);
  if (field(first, offset::width, 4) != field(second, offset::width, 4) ||
      field(first, offset::height, 4) != field(second, offset::height, 4) ||
      depth != depth_of(second) || first.size() != second.size())
    return Outcome::mismatch;
  if (depth != 16 && depth != 24 && depth != 32) return Outcome::bad_depth;
  return Outcome::ok;
}

}  // namespace kolmu_impl::test

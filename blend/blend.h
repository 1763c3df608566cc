#pragma once

#include <cstddef>
#include <cstdint>

namespace kolmu_impl {

// Both forms mix `count` bytes of `source` into `destination` in place, with
// `percent` (0..100) the weight of the source: each field becomes
//     (d * (100 - percent) + s * percent) / 100, rounded down.
// The caller passes the region past the headers. Neither can fail.

// 24 and 32 bits per pixel: every byte is a field of its own, row padding
// and the fourth byte of a pixel included.
void mix_bytes(unsigned char* destination, const unsigned char* source,
               std::size_t count, std::int32_t percent) noexcept;

// 16 bits per pixel: each little-endian word is three fields, bits 15-10,
// 9-5 and 4-0. A last odd byte keeps the destination's value.
void mix_words16(unsigned char* destination, const unsigned char* source,
                 std::size_t count, std::int32_t percent) noexcept;

using Mix = void (*)(unsigned char*, const unsigned char*, std::size_t, std::int32_t) noexcept;

// The form of the cross-fade for a depth, or null for one that is refused.
Mix mix_for(std::uint16_t bits_per_pixel) noexcept;

}  // namespace kolmu_impl

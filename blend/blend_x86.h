#pragma once

// The vector loops of blend_x86.cpp. Each mixes the longest prefix of
// `count` bytes that fills whole vectors and returns its length; the caller
// mixes the rest with the scalar loop. Only callable when has_kernel says so.

#include <cstddef>
#include <cstdint>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define KOLMU_BLEND_X86 1
#else
#define KOLMU_BLEND_X86 0
#endif

#if KOLMU_BLEND_X86
namespace kolmu_impl::x86 {

bool has_sse2() noexcept;
bool has_avx2() noexcept;

std::size_t mix_bytes_sse2(unsigned char* destination, const unsigned char* source,
                           std::size_t count, std::int32_t percent) noexcept;
std::size_t mix_bytes_avx2(unsigned char* destination, const unsigned char* source,
                           std::size_t count, std::int32_t percent) noexcept;
std::size_t mix_words16_sse2(unsigned char* destination, const unsigned char* source,
                             std::size_t count, std::int32_t percent) noexcept;
std::size_t mix_words16_avx2(unsigned char* destination, const unsigned char* source,
                             std::size_t count, std::int32_t percent) noexcept;

}  // namespace kolmu_impl::x86
#endif

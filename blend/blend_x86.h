#pragma once

// The vector loops of blend_x86.cpp. Each mixes the longest prefix of
// `count` bytes that fills whole vectors and answers its length together
// with its own name, so that a caller can tell which loop really ran; the
// caller mixes the rest with the scalar loop. Only callable when has_kernel
// says so.

#include <cstddef>
#include <cstdint>

#include "kernels.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define KOLMU_BLEND_X86 1
#else
#define KOLMU_BLEND_X86 0
#endif

namespace kolmu_impl::x86 {

// What the CPU and the system report, as far as the AVX-512 choice needs.
struct CpuReport {
  std::uint32_t leaf1_ecx;  // CPUID 1: bit 27 OSXSAVE, the system enabled XGETBV
  std::uint32_t leaf7_ebx;  // CPUID 7.0: bit 16 AVX512F, bit 30 AVX512BW
  std::uint64_t xcr0;       // XGETBV 0: the register state the system saves
};

// AVX-512BW is usable only when the CPU has F and BW and the system saves
// the SSE and AVX halves (bits 1, 2), the opmask registers (5), the low
// ZMM halves (6) and ZMM16-31 (7): without them a thread switch loses
// registers. Windows reports the same bits.
constexpr bool avx512_usable(const CpuReport& cpu) noexcept {
  constexpr std::uint32_t osxsave = 1u << 27;
  constexpr std::uint32_t f_and_bw = 1u << 16 | 1u << 30;
  constexpr std::uint64_t saved = 1u << 1 | 1u << 2 | 1u << 5 | 1u << 6 | 1u << 7;
  return (cpu.leaf1_ecx & osxsave) != 0 && (cpu.leaf7_ebx & f_and_bw) == f_and_bw &&
         (cpu.xcr0 & saved) == saved;
}

#if KOLMU_BLEND_X86

struct Mixed {
  std::size_t done;
  Kernel ran;
};

bool has_sse2() noexcept;
bool has_avx2() noexcept;
bool has_avx512() noexcept;

Mixed mix_bytes_sse2(unsigned char* destination, const unsigned char* source,
                     std::size_t count, std::int32_t percent) noexcept;
Mixed mix_bytes_avx2(unsigned char* destination, const unsigned char* source,
                     std::size_t count, std::int32_t percent) noexcept;
Mixed mix_bytes_avx512(unsigned char* destination, const unsigned char* source,
                       std::size_t count, std::int32_t percent) noexcept;
Mixed mix_words16_sse2(unsigned char* destination, const unsigned char* source,
                       std::size_t count, std::int32_t percent) noexcept;
Mixed mix_words16_avx2(unsigned char* destination, const unsigned char* source,
                       std::size_t count, std::int32_t percent) noexcept;
Mixed mix_words16_avx512(unsigned char* destination, const unsigned char* source,
                         std::size_t count, std::int32_t percent) noexcept;

#endif

}  // namespace kolmu_impl::x86

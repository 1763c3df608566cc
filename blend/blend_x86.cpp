// SSE2, AVX2 and AVX-512BW forms of both mixes, exact: every field comes
// out as the scalar formula gives it. Each function carries its own target
// attribute, so the rest of the library is built for the baseline CPU and
// these are only entered after has_kernel has said yes.

#include "blend_x86.h"

#if KOLMU_BLEND_X86

#include <cpuid.h>
#include <immintrin.h>

#include <atomic>

// A 32-bit host may call with its stack aligned to 4 bytes only; realigning
// on entry keeps any vector the compiler spills on an aligned slot. Loads
// and stores of the pictures use the unaligned instructions, so no address
// need be aligned; mix_with (blend.cpp) aligns the destination for speed.
#if defined(__i386__)
#define KOLMU_SSE2 __attribute__((target("sse2"), force_align_arg_pointer))
#define KOLMU_AVX2 __attribute__((target("avx2"), force_align_arg_pointer))
#define KOLMU_AVX512 __attribute__((target("avx512f,avx512bw"), force_align_arg_pointer))
#else
#define KOLMU_SSE2
#define KOLMU_AVX2 __attribute__((target("avx2")))
#define KOLMU_AVX512 __attribute__((target("avx512f,avx512bw")))
#endif

namespace kolmu_impl::x86 {
namespace {

// A field's weighted sum d * (100 - p) + s * p is at most 255 * 100 = 25500.
// Up to there x / 100 equals (x * 5243) >> 19, a multiply-high (>> 16) and a
// shift by 3 in 16-bit lanes. The check below tries every such x, in the
// compiler alone: as a lambda it is no function of the library's, so no
// build carries it and coverage does not count it as code never run.
constexpr unsigned reciprocal = 5243;
constexpr int reciprocal_shift = 3;
constexpr unsigned largest_sum = 255 * 100;

static_assert(
    [] {
      for (unsigned x = 0; x <= largest_sum; ++x) {
        if ((x * reciprocal) >> (16 + reciprocal_shift) != x / 100) return false;
      }
      return true;
    }(),
    "multiply-high and shift must equal x / 100");

// A 16-bit lane holding `value` in every lane, for the intrinsics that take
// a short.
constexpr short lane(unsigned value) noexcept { return static_cast<short>(value); }

// Both bytes of a 16-bit lane as weights for a byte-pair multiply-add: the
// low byte (the destination's) by 100 - p, the high byte (the source's) by
// p. The instruction reads these as signed bytes; 0..100 fits.
short byte_pair_weights(std::int32_t percent) noexcept {
  return lane(static_cast<unsigned>(percent) << 8 | static_cast<unsigned>(100 - percent));
}

KOLMU_SSE2 inline __m128i divide_by_100(__m128i sum) noexcept {
  return _mm_srli_epi16(_mm_mulhi_epu16(sum, _mm_set1_epi16(lane(reciprocal))),
                        reciprocal_shift);
}

KOLMU_AVX2 inline __m256i divide_by_100(__m256i sum) noexcept {
  return _mm256_srli_epi16(_mm256_mulhi_epu16(sum, _mm256_set1_epi16(lane(reciprocal))),
                           reciprocal_shift);
}

KOLMU_AVX512 inline __m512i divide_by_100(__m512i sum) noexcept {
  return _mm512_srli_epi16(_mm512_mulhi_epu16(sum, _mm512_set1_epi16(lane(reciprocal))),
                           reciprocal_shift);
}

// SSE2 has no byte-pair multiply-add: widen to 16 bits and multiply twice.
KOLMU_SSE2 inline __m128i weigh_sse2(__m128i d, __m128i s, __m128i keep, __m128i take) noexcept {
  return divide_by_100(_mm_add_epi16(_mm_mullo_epi16(d, keep), _mm_mullo_epi16(s, take)));
}

}  // namespace

bool has_sse2() noexcept {
#if defined(__x86_64__)
  return true;
#else
  return __builtin_cpu_supports("sse2");
#endif
}

// The compiler's CPU detection runs when the library is loaded and checks
// that the system saves the wide registers, not only that the CPU has them.
bool has_avx2() noexcept { return __builtin_cpu_supports("avx2"); }

namespace {

CpuReport ask_the_cpu() noexcept {
  CpuReport cpu{0, 0, 0};
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return cpu;
  __cpuid_count(1, 0, a, b, c, d);
  cpu.leaf1_ecx = c;
  __cpuid_count(7, 0, a, b, c, d);
  cpu.leaf7_ebx = b;
  // XGETBV faults where the system has not enabled it (OSXSAVE clear).
  if ((cpu.leaf1_ecx & 1u << 27) != 0) {
    unsigned low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    cpu.xcr0 = std::uint64_t{high} << 32 | low;
  }
  return cpu;
}

// 0 not yet asked, 1 no, 2 yes. Threads that ask at once find the same
// answer, so a race costs a second CPUID and nothing else; no lock, and no
// guard variable, which would need the C++ runtime the plug-in leaves out.
std::atomic<unsigned char> avx512_answer{0};

}  // namespace

// Asked once, on first use rather than at load: the plug-in runs nothing of
// its own when it is loaded, and CPUID can cost microseconds in a virtual
// machine.
bool has_avx512() noexcept {
  unsigned char answer = avx512_answer.load(std::memory_order_relaxed);
  if (answer == 0) {
    answer = avx512_usable(ask_the_cpu()) ? 2 : 1;
    avx512_answer.store(answer, std::memory_order_relaxed);
  }
  return answer == 2;
}

KOLMU_SSE2 Mixed mix_bytes_sse2(unsigned char* destination, const unsigned char* source,
                                std::size_t count, std::int32_t percent) noexcept {
  const __m128i keep = _mm_set1_epi16(lane(static_cast<unsigned>(100 - percent)));
  const __m128i take = _mm_set1_epi16(lane(static_cast<unsigned>(percent)));
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    __m128i* at = reinterpret_cast<__m128i*>(destination + i);
    const __m128i d = _mm_loadu_si128(at);
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
    const __m128i low = weigh_sse2(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi8(s, zero), keep, take);
    const __m128i high = weigh_sse2(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi8(s, zero), keep, take);
    _mm_storeu_si128(at, _mm_packus_epi16(low, high));
  }
  return {i, Kernel::sse2};
}

// Interleaving d and s byte by byte puts each pair in one 16-bit lane, where
// one multiply-add forms d * (100 - p) + s * p. Unpack and pack both work
// within 128-bit halves, so packing undoes the unpacking's order.
KOLMU_AVX2 Mixed mix_bytes_avx2(unsigned char* destination, const unsigned char* source,
                                std::size_t count, std::int32_t percent) noexcept {
  const __m256i weights = _mm256_set1_epi16(byte_pair_weights(percent));
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    __m256i* at = reinterpret_cast<__m256i*>(destination + i);
    const __m256i d = _mm256_loadu_si256(at);
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i));
    const __m256i low = divide_by_100(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(d, s), weights));
    const __m256i high = divide_by_100(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(d, s), weights));
    _mm256_storeu_si256(at, _mm256_packus_epi16(low, high));
  }
  return {i, Kernel::avx2};
}

// Words are little-endian, as x86 lanes are, so each 16-bit lane holds one
// word; the three fields come out with shifts and masks in place.
KOLMU_SSE2 Mixed mix_words16_sse2(unsigned char* destination, const unsigned char* source,
                                  std::size_t count, std::int32_t percent) noexcept {
  const __m128i keep = _mm_set1_epi16(lane(static_cast<unsigned>(100 - percent)));
  const __m128i take = _mm_set1_epi16(lane(static_cast<unsigned>(percent)));
  const __m128i five_bits = _mm_set1_epi16(0x1F);
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    __m128i* at = reinterpret_cast<__m128i*>(destination + i);
    const __m128i d = _mm_loadu_si128(at);
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
    const __m128i high = weigh_sse2(_mm_srli_epi16(d, 10), _mm_srli_epi16(s, 10), keep, take);
    const __m128i middle = weigh_sse2(_mm_and_si128(_mm_srli_epi16(d, 5), five_bits),
                                      _mm_and_si128(_mm_srli_epi16(s, 5), five_bits), keep, take);
    const __m128i low = weigh_sse2(_mm_and_si128(d, five_bits), _mm_and_si128(s, five_bits), keep, take);
    const __m128i word = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(high, 10), _mm_slli_epi16(middle, 5)), low);
    _mm_storeu_si128(at, word);
  }
  return {i, Kernel::sse2};
}

// Interleaving d and s byte by byte, as the byte form does, gives lanes
// that alternate between a pair of low bytes and a pair of high bytes. The
// low field lies wholly in the low byte (bits 4-0) and the high field in the
// high byte (bits 7-2), so one mask per lane kind and one multiply-add give
// both fields' sums: the high one four times over, at most 25200, which
// still fits. The middle field spans both bytes and is gathered on its own,
// the destination's in the low byte of a lane and the source's in the high.
KOLMU_AVX2 Mixed mix_words16_avx2(unsigned char* destination, const unsigned char* source,
                                  std::size_t count, std::int32_t percent) noexcept {
  static_assert(reciprocal_shift == 3, "the shifts below take the division's shift as 3");
  const __m256i weights = _mm256_set1_epi16(byte_pair_weights(percent));
  const __m256i divisor = _mm256_set1_epi16(lane(reciprocal));
  // Lanes of low bytes, then of high bytes, alternately.
  const __m256i outer_fields = _mm256_set1_epi32(static_cast<int>(0xFCFC1F1Fu));
  // (high * 4 * 5243) >> 16 >> 3 is high / 100 times 4 plus two stray bits
  // below; clearing those leaves the quotient in place in the high byte.
  const __m256i outer_quotients = _mm256_set1_epi16(lane(0xFCFF));
  const __m256i high_bytes = _mm256_set1_epi16(lane(0xFF00));
  const __m256i both_bytes5 = _mm256_set1_epi16(0x1F1F);
  const __m256i middle_field = _mm256_set1_epi16(0x03E0);
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    __m256i* at = reinterpret_cast<__m256i*>(destination + i);
    const __m256i d = _mm256_loadu_si256(at);
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i));
    const __m256i first = _mm256_and_si256(_mm256_unpacklo_epi8(d, s), outer_fields);
    const __m256i second = _mm256_and_si256(_mm256_unpackhi_epi8(d, s), outer_fields);
    const __m256i first_q = _mm256_srli_epi16(
        _mm256_mulhi_epu16(_mm256_maddubs_epi16(first, weights), divisor), reciprocal_shift);
    const __m256i second_q = _mm256_srli_epi16(
        _mm256_mulhi_epu16(_mm256_maddubs_epi16(second, weights), divisor), reciprocal_shift);
    // Every lane is below 256: packing undoes the interleaving.
    const __m256i outer = _mm256_and_si256(_mm256_packus_epi16(first_q, second_q), outer_quotients);
    // middle: d >> 5 brings it to the low byte, s << 3 to the high byte; one
    // byte from each, then the field's five bits of both.
    const __m256i middle_pair = _mm256_and_si256(
        _mm256_blendv_epi8(_mm256_srli_epi16(d, 5), _mm256_slli_epi16(s, 3), high_bytes), both_bytes5);
    // (q * 8 + bits below) << 2, with the bits below cleared, is q << 5.
    const __m256i middle = _mm256_and_si256(
        _mm256_slli_epi16(_mm256_mulhi_epu16(_mm256_maddubs_epi16(middle_pair, weights), divisor), 2),
        middle_field);
    _mm256_storeu_si256(at, _mm256_or_si256(outer, middle));
  }
  return {i, Kernel::avx2};
}

// The AVX2 steps in 512-bit lanes. Unpack and pack still work within each
// 128-bit quarter, so packing undoes the unpacking's order here too.
KOLMU_AVX512 Mixed mix_bytes_avx512(unsigned char* destination, const unsigned char* source,
                                    std::size_t count, std::int32_t percent) noexcept {
  const __m512i weights = _mm512_set1_epi16(byte_pair_weights(percent));
  std::size_t i = 0;
  for (; i + 64 <= count; i += 64) {
    const __m512i d = _mm512_loadu_si512(destination + i);
    const __m512i s = _mm512_loadu_si512(source + i);
    const __m512i low = divide_by_100(_mm512_maddubs_epi16(_mm512_unpacklo_epi8(d, s), weights));
    const __m512i high = divide_by_100(_mm512_maddubs_epi16(_mm512_unpackhi_epi8(d, s), weights));
    _mm512_storeu_si512(destination + i, _mm512_packus_epi16(low, high));
  }
  return {i, Kernel::avx512};
}

// As mix_words16_avx2, lane for lane. The byte blend of the middle field is
// a bitwise select (ternary logic 0xCA: mask ? second : third) on the same
// mask vector, not an opmask: a 32-bit build cannot hold a 64-bit mask in
// a general register and reloaded it through the stack on every vector, at
// a third of the AVX2 loop's speed.
KOLMU_AVX512 Mixed mix_words16_avx512(unsigned char* destination, const unsigned char* source,
                                      std::size_t count, std::int32_t percent) noexcept {
  static_assert(reciprocal_shift == 3, "the shifts below take the division's shift as 3");
  const __m512i weights = _mm512_set1_epi16(byte_pair_weights(percent));
  const __m512i divisor = _mm512_set1_epi16(lane(reciprocal));
  const __m512i outer_fields = _mm512_set1_epi32(static_cast<int>(0xFCFC1F1Fu));
  const __m512i outer_quotients = _mm512_set1_epi16(lane(0xFCFF));
  const __m512i high_bytes = _mm512_set1_epi16(lane(0xFF00));
  const __m512i both_bytes5 = _mm512_set1_epi16(0x1F1F);
  const __m512i middle_field = _mm512_set1_epi16(0x03E0);
  std::size_t i = 0;
  for (; i + 64 <= count; i += 64) {
    const __m512i d = _mm512_loadu_si512(destination + i);
    const __m512i s = _mm512_loadu_si512(source + i);
    const __m512i first = _mm512_and_si512(_mm512_unpacklo_epi8(d, s), outer_fields);
    const __m512i second = _mm512_and_si512(_mm512_unpackhi_epi8(d, s), outer_fields);
    const __m512i first_q = _mm512_srli_epi16(
        _mm512_mulhi_epu16(_mm512_maddubs_epi16(first, weights), divisor), reciprocal_shift);
    const __m512i second_q = _mm512_srli_epi16(
        _mm512_mulhi_epu16(_mm512_maddubs_epi16(second, weights), divisor), reciprocal_shift);
    const __m512i outer = _mm512_and_si512(_mm512_packus_epi16(first_q, second_q), outer_quotients);
    const __m512i middle_pair = _mm512_and_si512(
        _mm512_ternarylogic_epi32(high_bytes, _mm512_slli_epi16(s, 3), _mm512_srli_epi16(d, 5), 0xCA),
        both_bytes5);
    const __m512i middle = _mm512_and_si512(
        _mm512_slli_epi16(_mm512_mulhi_epu16(_mm512_maddubs_epi16(middle_pair, weights), divisor), 2),
        middle_field);
    _mm512_storeu_si512(destination + i, _mm512_or_si512(outer, middle));
  }
  return {i, Kernel::avx512};
}

}  // namespace kolmu_impl::x86

#endif  // KOLMU_BLEND_X86

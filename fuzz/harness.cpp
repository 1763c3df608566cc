#include "fuzz/harness.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KOLMU_HARNESS_X86 1
#endif

#include "tests/rules.h"

namespace kolmu_impl::fuzz {
namespace {

// The pseudo-random fills: one run of bytes made once, each seed starting
// at a place of its own in it, so that two seeds give two files that
// differ almost everywhere and no job pays for making them.
// Three windows and the longest extras (fuzz/job_input.h), and more.
constexpr std::size_t longest_file = 4 * window_length + 32768 + 256;
constexpr std::size_t seed_step = 4099;  // odd, so seeds never line up by window

const unsigned char* fill_of(std::uint32_t seed) {
  static const Bytes bytes = test::pattern(12345, longest_file + 512 * seed_step);
  return bytes.data() + seed * seed_step;
}

}  // namespace

void make_file(const JobInput& in, bool second, Bytes& out) {
  const auto first_length = static_cast<std::int64_t>(in.windows * window_length) + in.extra;
  std::int64_t length = first_length < 0 ? 0 : first_length;
  if (second) length = length + in.second_extra < 0 ? 0 : length + in.second_extra;
  const auto n = static_cast<std::size_t>(length);
  const Fill& fill = second ? in.second : in.first;
  out.resize(n);
  unsigned char* bytes = out.data();
  if (fill.how == 1) {
    std::memset(bytes, fill.value, n);
  } else if (fill.how == 2) {
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i * fill.value);
  } else if (n > 0) {
    std::memcpy(bytes, fill_of(fill.value + (fill.how == 3 ? 256u : 0u)), std::min(n, longest_file));
  }
  if (in.headers) {
    constexpr std::uint16_t depths[] = {24, 16, 32, 8};
    Bytes headers = test::prefix(test::make_bmp(0, 0, depths[in.depth], 0), offset::pixels);
    // Width and height are only compared, never multiplied: any will do,
    // as long as both files give the same.
    headers = test::with_u32(headers, offset::width, 1000);
    headers = test::with_u32(headers, offset::height, static_cast<std::uint32_t>(first_length / 3000));
    std::memcpy(out.data(), headers.data(), std::min(headers.size(), n));
  }
  for (const Patch& patch : in.patches) {
    if (patch.files == (second ? 0 : 1)) continue;
    const std::size_t at = at_window(patch.window, patch.offset);
    if (at < n) out[at] = patch.value;
  }
}

namespace {

// The formula, a byte or a word at a time: what the vector loops below
// leave over, and every build that has no such loop.
bool is_mix_scalar(const unsigned char* output, std::size_t begin, std::size_t end, const unsigned char* first,
                   const unsigned char* second, int percent, int depth) {
  const auto keep = static_cast<unsigned>(100 - percent), take = static_cast<unsigned>(percent);
  if (depth == 16) {
    const auto field = [keep, take](unsigned d, unsigned s) { return (d * keep + s * take) / 100; };
    std::size_t i = begin;
    for (; i + 2 <= end; i += 2) {
      const unsigned dw = first[i] | unsigned{first[i + 1]} << 8;
      const unsigned sw = second[i] | unsigned{second[i + 1]} << 8;
      const unsigned ow = output[i] | unsigned{output[i + 1]} << 8;
      const unsigned mixed =
          field(dw >> 10 & 63, sw >> 10 & 63) << 10 | field(dw >> 5 & 31, sw >> 5 & 31) << 5 | field(dw & 31, sw & 31);
      if (mixed != ow) return false;
    }
    // A last odd byte is kept as it was.
    return i == end || output[i] == first[i];
  }
  for (std::size_t i = begin; i < end; ++i)
    if (output[i] != (first[i] * keep + second[i] * take) / 100) return false;
  return true;
}

#ifdef KOLMU_HARNESS_X86
// The check runs over every byte of every OK job, more of the fuzzer's
// time than the library's own mix: in 16-bit lanes, which hold
// d * (100 - p) + s * p exactly (at most 25,500), divided by 100 as
// (x * 5243) >> 19, which is exact for every x up to 25,500. Each returns
// how far it got, every byte before that right, or `wrong`.
constexpr short divide_by_100 = 5243;
constexpr std::size_t wrong = ~std::size_t{0};

std::size_t mix_bytes_sse2(const unsigned char* output, std::size_t begin, std::size_t end, const unsigned char* first,
                           const unsigned char* second, int percent) {
  const __m128i keep = _mm_set1_epi16(static_cast<short>(100 - percent));
  const __m128i take = _mm_set1_epi16(static_cast<short>(percent));
  const __m128i magic = _mm_set1_epi16(divide_by_100);
  const __m128i zero = _mm_setzero_si128();
  __m128i differs = zero;
  std::size_t i = begin;
  for (; i + 16 <= end; i += 16) {
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + i));
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + i));
    const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(output + i));
    const __m128i low = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), keep),
                                      _mm_mullo_epi16(_mm_unpacklo_epi8(s, zero), take));
    const __m128i high = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), keep),
                                       _mm_mullo_epi16(_mm_unpackhi_epi8(s, zero), take));
    const __m128i mixed = _mm_packus_epi16(_mm_srli_epi16(_mm_mulhi_epu16(low, magic), 3),
                                           _mm_srli_epi16(_mm_mulhi_epu16(high, magic), 3));
    differs = _mm_or_si128(differs, _mm_xor_si128(mixed, o));
  }
  return _mm_movemask_epi8(_mm_cmpeq_epi8(differs, zero)) == 0xFFFF ? i : wrong;
}

__attribute__((target("avx2"))) std::size_t mix_bytes_avx2(const unsigned char* output, std::size_t begin,
                                                            std::size_t end, const unsigned char* first,
                                                            const unsigned char* second, int percent) {
  const __m256i keep = _mm256_set1_epi16(static_cast<short>(100 - percent));
  const __m256i take = _mm256_set1_epi16(static_cast<short>(percent));
  const __m256i magic = _mm256_set1_epi16(divide_by_100);
  const __m256i zero = _mm256_setzero_si256();
  __m256i differs = zero;
  std::size_t i = begin;
  // unpack and pack both work within 128-bit halves, so the bytes come
  // back in their order.
  for (; i + 32 <= end; i += 32) {
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + i));
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second + i));
    const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(output + i));
    const __m256i low = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(d, zero), keep),
                                         _mm256_mullo_epi16(_mm256_unpacklo_epi8(s, zero), take));
    const __m256i high = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(d, zero), keep),
                                          _mm256_mullo_epi16(_mm256_unpackhi_epi8(s, zero), take));
    const __m256i mixed = _mm256_packus_epi16(_mm256_srli_epi16(_mm256_mulhi_epu16(low, magic), 3),
                                              _mm256_srli_epi16(_mm256_mulhi_epu16(high, magic), 3));
    differs = _mm256_or_si256(differs, _mm256_xor_si256(mixed, o));
  }
  return _mm256_testz_si256(differs, differs) != 0 ? i : wrong;
}

// Words: the three fields of each, 6, 5 and 5 bits, weighed apart.
std::size_t mix_words_sse2(const unsigned char* output, std::size_t begin, std::size_t end, const unsigned char* first,
                           const unsigned char* second, int percent) {
  const __m128i keep = _mm_set1_epi16(static_cast<short>(100 - percent));
  const __m128i take = _mm_set1_epi16(static_cast<short>(percent));
  const __m128i magic = _mm_set1_epi16(divide_by_100);
  const __m128i five = _mm_set1_epi16(31), six = _mm_set1_epi16(63);
  const auto weigh = [&](__m128i d, __m128i s) {
    return _mm_srli_epi16(
        _mm_mulhi_epu16(_mm_add_epi16(_mm_mullo_epi16(d, keep), _mm_mullo_epi16(s, take)), magic), 3);
  };
  __m128i differs = _mm_setzero_si128();
  std::size_t i = begin;
  for (; i + 16 <= end; i += 16) {
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + i));
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + i));
    const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(output + i));
    const __m128i top = weigh(_mm_and_si128(_mm_srli_epi16(d, 10), six), _mm_and_si128(_mm_srli_epi16(s, 10), six));
    const __m128i mid = weigh(_mm_and_si128(_mm_srli_epi16(d, 5), five), _mm_and_si128(_mm_srli_epi16(s, 5), five));
    const __m128i low = weigh(_mm_and_si128(d, five), _mm_and_si128(s, five));
    const __m128i mixed = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(top, 10), _mm_slli_epi16(mid, 5)), low);
    differs = _mm_or_si128(differs, _mm_xor_si128(mixed, o));
  }
  return _mm_movemask_epi8(_mm_cmpeq_epi8(differs, _mm_setzero_si128())) == 0xFFFF ? i : wrong;
}

__attribute__((target("avx2"))) inline __m256i weigh_avx2(__m256i d, __m256i s, __m256i keep, __m256i take) {
  return _mm256_srli_epi16(
      _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_mullo_epi16(d, keep), _mm256_mullo_epi16(s, take)),
                         _mm256_set1_epi16(divide_by_100)),
      3);
}

__attribute__((target("avx2"))) std::size_t mix_words_avx2(const unsigned char* output, std::size_t begin,
                                                            std::size_t end, const unsigned char* first,
                                                            const unsigned char* second, int percent) {
  const __m256i keep = _mm256_set1_epi16(static_cast<short>(100 - percent));
  const __m256i take = _mm256_set1_epi16(static_cast<short>(percent));
  const __m256i five = _mm256_set1_epi16(31), six = _mm256_set1_epi16(63);
  __m256i differs = _mm256_setzero_si256();
  std::size_t i = begin;
  for (; i + 32 <= end; i += 32) {
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + i));
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second + i));
    const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(output + i));
    const __m256i top =
        weigh_avx2(_mm256_and_si256(_mm256_srli_epi16(d, 10), six), _mm256_and_si256(_mm256_srli_epi16(s, 10), six),
                   keep, take);
    const __m256i mid =
        weigh_avx2(_mm256_and_si256(_mm256_srli_epi16(d, 5), five), _mm256_and_si256(_mm256_srli_epi16(s, 5), five),
                   keep, take);
    const __m256i low = weigh_avx2(_mm256_and_si256(d, five), _mm256_and_si256(s, five), keep, take);
    const __m256i mixed =
        _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(top, 10), _mm256_slli_epi16(mid, 5)), low);
    differs = _mm256_or_si256(differs, _mm256_xor_si256(mixed, o));
  }
  return _mm256_testz_si256(differs, differs) != 0 ? i : wrong;
}

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
}
#endif

}  // namespace

bool is_mix_region(const unsigned char* output, std::size_t begin, std::size_t end, const unsigned char* first,
                   const unsigned char* second, int percent, int depth) {
  std::size_t done = begin;
#ifdef KOLMU_HARNESS_X86
  // Words from `begin`, which is an even way past the headers: whole
  // vectors of them, the rest by the loop above.
  if (depth == 16)
    done = has_avx2() ? mix_words_avx2(output, begin, end, first, second, percent)
                      : mix_words_sse2(output, begin, end, first, second, percent);
  else
    done = has_avx2() ? mix_bytes_avx2(output, begin, end, first, second, percent)
                      : mix_bytes_sse2(output, begin, end, first, second, percent);
  if (done == wrong) return false;
#endif
  return is_mix_scalar(output, done, end, first, second, percent, depth);
}

void make_files(const JobInput& in, Bytes& first, Bytes& second) {
  // Every field of the input that make_file reads, and where the files are.
  static std::vector<std::int64_t> last, now;
  now.assign({in.windows, in.extra, in.second_extra, in.depth, in.headers, in.first.how, in.first.value,
              in.second.how, in.second.value, static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(&first)),
              static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(&second))});
  for (const Patch& patch : in.patches) now.insert(now.end(), {patch.files, patch.window, patch.offset, patch.value});
  if (now == last) return;
  make_file(in, false, first);
  make_file(in, true, second);
  last.swap(now);
}

bool is_mix(const unsigned char* output, std::size_t length, const Bytes& first, const Bytes& second, int percent,
            int depth) {
  if (length != first.size() || second.size() < first.size()) return false;
  // A file of its headers alone, or less, is mixed to itself.
  const std::size_t headers = std::min<std::size_t>(length, offset::pixels);
  return std::memcmp(output, first.data(), headers) == 0 &&
         is_mix_region(output, headers, length, first.data(), second.data(), percent, depth);
}

}  // namespace kolmu_impl::fuzz

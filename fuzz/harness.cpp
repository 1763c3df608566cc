#include "fuzz/harness.h"

#include <algorithm>
#include <cstring>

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

bool is_mix_region(const unsigned char* output, std::size_t begin, std::size_t end, const unsigned char* first,
                   const unsigned char* second, int percent, int depth) {
  using test::weigh;
  if (depth == 16) {
    // Whole words from `begin`, which is an even way past the headers; a
    // last odd byte is kept as it was. 16-bit lanes and no early exit, so
    // that the loop vectorises.
    const auto keep = static_cast<std::uint16_t>(100 - percent), take = static_cast<std::uint16_t>(percent);
    const auto field = [keep, take](unsigned d, unsigned s) {
      return static_cast<std::uint16_t>(static_cast<std::uint16_t>(d * keep + s * take) / 100);
    };
    const std::size_t words = (end - begin) / 2;
    const unsigned char* d = first + begin;
    const unsigned char* s = second + begin;
    const unsigned char* o = output + begin;
    std::uint16_t differs = 0;
    for (std::size_t w = 0; w < words; ++w) {
      const unsigned dw = d[2 * w] | unsigned{d[2 * w + 1]} << 8;
      const unsigned sw = s[2 * w] | unsigned{s[2 * w + 1]} << 8;
      const unsigned ow = o[2 * w] | unsigned{o[2 * w + 1]} << 8;
      const unsigned mixed = static_cast<unsigned>(field(dw >> 10 & 63, sw >> 10 & 63) << 10) |
                             static_cast<unsigned>(field(dw >> 5 & 31, sw >> 5 & 31) << 5) |
                             field(dw & 31, sw & 31);
      differs = static_cast<std::uint16_t>(differs | ((mixed ^ ow) & 0xFFFF));
    }
    const std::size_t last = begin + 2 * words;
    return differs == 0 && (last == end || output[last] == first[last]);
  }
  // In 16-bit lanes, which hold (d * (100 - p) + s * p) exactly, so that
  // the loop vectorises: it runs over every byte of every OK job.
  const auto keep = static_cast<std::uint16_t>(100 - percent), take = static_cast<std::uint16_t>(percent);
  unsigned char differs = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const auto weighed = static_cast<std::uint16_t>((first[i] * keep + second[i] * take) & 0xFFFF);
    differs = static_cast<unsigned char>(differs | (output[i] ^ static_cast<unsigned char>(weighed / 100)));
  }
  return differs == 0;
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

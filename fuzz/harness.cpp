#include "fuzz/harness.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "tests/rules.h"

namespace kolmu_impl::fuzz {
namespace {

// The pseudo-random fills, by seed, as long as any job has asked for:
// tests/bmp_writer.h's pattern is a sequence, so a shorter file is a
// prefix of a longer one. Most mutations keep the fills, so a few entries,
// replaced round-robin, spare regenerating megabytes on most jobs.
struct Fills {
  struct Entry {
    std::uint32_t seed = 0;
    bool used = false;
    Bytes bytes;
  };
  std::array<Entry, 8> entries;
  std::size_t next = 0;

  const unsigned char* get(std::uint32_t seed, std::size_t length) {
    for (Entry& entry : entries)
      if (entry.used && entry.seed == seed && entry.bytes.size() >= length) return entry.bytes.data();
    Entry* entry = nullptr;
    for (Entry& candidate : entries)
      if (candidate.used && candidate.seed == seed) entry = &candidate;
    if (entry == nullptr) {
      entry = &entries[next];
      next = (next + 1) % entries.size();
    }
    entry->seed = seed;
    entry->used = true;
    // Four windows and the longest extra at once: the cache is made once.
    entry->bytes = test::pattern(seed, std::max(length, 4 * window_length + 32768 + 256));
    return entry->bytes.data();
  }
} fills;

}  // namespace

void make_file(const JobInput& in, bool second, Bytes& out) {
  const auto first_length = static_cast<std::int64_t>(in.windows * window_length) + in.extra;
  std::int64_t length = first_length < 0 ? 0 : first_length;
  if (second) length = length + in.second_extra < 0 ? 0 : length + in.second_extra;
  const auto n = static_cast<std::size_t>(length);
  const Fill& fill = second ? in.second : in.first;
  out.resize(n);
  if (fill.how == 1) {
    std::memset(out.data(), fill.value, n);
  } else if (fill.how == 2) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i * fill.value);
  } else if (n > 0) {
    std::memcpy(out.data(), fills.get(fill.value + (fill.how == 3 ? 256u : 0u), n), n);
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
    // last odd byte is kept as it was.
    std::size_t i = begin;
    for (; i + 1 < end; i += 2) {
      const int d = first[i] | first[i + 1] << 8;
      const int s = second[i] | second[i + 1] << 8;
      const int w = (weigh(d >> 10, s >> 10, percent) << 10) | (weigh(d >> 5 & 31, s >> 5 & 31, percent) << 5) |
                    weigh(d & 31, s & 31, percent);
      if (output[i] != static_cast<unsigned char>(w) || output[i + 1] != static_cast<unsigned char>(w >> 8))
        return false;
    }
    return i == end || output[i] == first[i];
  }
  unsigned char differs = 0;
  for (std::size_t i = begin; i < end; ++i)
    differs = static_cast<unsigned char>(differs | (output[i] ^ static_cast<unsigned char>(weigh(first[i], second[i], percent))));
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

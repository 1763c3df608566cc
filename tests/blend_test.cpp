#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "blend/blend.h"
#include "blend/blend_x86.h"
#include "blend/kernels.h"
#include "bmp_writer.h"
#include "rules.h"

namespace kolmu_impl {

// Failures name the kernel, not its bytes. Beside Kernel, where
// GoogleTest's lookup finds it.
void PrintTo(Kernel kernel, std::ostream* out) { *out << kernel_name(kernel); }

namespace {

using test::weigh;

struct ByteCase {
  int d, s, p, want;
};

const ByteCase byte_cases[] = {
    {200, 100, 30, 170}, {255, 0, 50, 127}, {1, 2, 50, 1},   {0, 255, 1, 2},
    {255, 0, 1, 252},    {17, 99, 0, 17},   {17, 99, 100, 99}, {77, 77, 63, 77},
};

TEST(MixBytes, WorkedValues) {
  for (const ByteCase& c : byte_cases) {
    unsigned char d = static_cast<unsigned char>(c.d);
    const unsigned char s = static_cast<unsigned char>(c.s);
    mix_bytes(&d, &s, 1, c.p);
    EXPECT_EQ(d, c.want) << "d " << c.d << " s " << c.s << " p " << c.p;
  }
}

// Every (d, s) pair at every percent, laid out so a pass also crosses any
// block boundary an optimised loop may have.
TEST(MixBytes, EqualsTheFormulaForEveryValue) {
  std::vector<unsigned char> d(256 * 256), s(256 * 256);
  for (int p = 0; p <= 100; ++p) {
    for (int i = 0; i < 256 * 256; ++i) {
      d[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i >> 8);
      s[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
    }
    mix_bytes(d.data(), s.data(), d.size(), p);
    for (int i = 0; i < 256 * 256; ++i)
      ASSERT_EQ(d[static_cast<std::size_t>(i)], weigh(i >> 8, i & 255, p))
          << "d " << (i >> 8) << " s " << (i & 255) << " p " << p;
  }
}

TEST(MixBytes, TouchesOnlyTheGivenCount) {
  for (std::size_t count = 0; count < 80; ++count) {
    std::vector<unsigned char> d(count + 8, 255), s(count + 8, 0);
    mix_bytes(d.data(), s.data(), count, 50);
    for (std::size_t i = 0; i < d.size(); ++i)
      ASSERT_EQ(d[i], i < count ? 127 : 255) << "count " << count << " byte " << i;
  }
}

struct WordCase {
  std::uint16_t d, s;
  int p;
  std::uint16_t want;
};

constexpr std::uint16_t fields(int high, int middle, int low) {
  return static_cast<std::uint16_t>(high << 10 | middle << 5 | low);
}

const WordCase word_cases[] = {
    {fields(31, 31, 31), 0, 50, fields(15, 15, 15)},
    {fields(32, 0, 0), 0, 50, fields(16, 0, 0)},  // the top bit moves into bit 14
    {fields(63, 31, 31), fields(0, 0, 1), 37, fields(39, 19, 19)},
    {fields(62, 0, 0), fields(1, 31, 0), 50, fields(31, 15, 0)},  // bit 10 is high's
    {0x0100, 0, 50, 0x0080},  // the middle field spans both bytes
    {0x1234, 0x1234, 71, 0x1234},
    {0xFFFF, 0x0000, 0, 0xFFFF},
    {0xFFFF, 0x0000, 100, 0x0000},
};

TEST(MixWords16, WorkedValues) {
  for (const WordCase& c : word_cases) {
    unsigned char d[2] = {static_cast<unsigned char>(c.d), static_cast<unsigned char>(c.d >> 8)};
    const unsigned char s[2] = {static_cast<unsigned char>(c.s), static_cast<unsigned char>(c.s >> 8)};
    mix_words16(d, s, 2, c.p);
    EXPECT_EQ(d[0] | d[1] << 8, c.want) << std::hex << "d " << c.d << " s " << c.s << std::dec << " p " << c.p;
  }
}

// Random words at every percent and every length up to a few hundred bytes,
// against the reference: complete words mixed, a last odd byte kept.
TEST(MixWords16, EqualsTheFormulaAtEveryLength) {
  std::uint32_t state = 12345;
  auto next = [&state] { return static_cast<unsigned char>((state = state * 1664525u + 1013904223u) >> 24); };
  for (std::size_t count = 0; count <= 300; ++count) {
    for (int p = 0; p <= 100; p += (count < 80 ? 1 : 13)) {
      test::Bytes d(offset::pixels + count), s(offset::pixels + count);
      for (auto& b : d) b = next();
      for (auto& b : s) b = next();
      const test::Bytes want = test::expected_mix(d, s, p, 16);
      mix_words16(d.data() + offset::pixels, s.data() + offset::pixels, count, p);
      ASSERT_EQ(d, want) << "count " << count << " p " << p;
    }
  }
}

// Every code path this build has, each forced in turn. A path the
// CPU lacks is skipped, by name, rather than passed. Every kernel gives the
// same bytes, so each call must also answer the loop that ran: a forced
// SSE2 that ran the AVX2 loop would pass on its bytes alone.
class EveryKernel : public ::testing::TestWithParam<Kernel> {
 protected:
  void SetUp() override {
    if (!has_kernel(GetParam())) GTEST_SKIP() << "this CPU or build has no " << kernel_name(GetParam());
  }
};

std::string name_of(const ::testing::TestParamInfo<Kernel>& info) { return kernel_name(info.param); }

INSTANTIATE_TEST_SUITE_P(Kernels, EveryKernel, ::testing::ValuesIn(all_kernels), name_of);

// The widest vector of any kernel: the cases below run past two of them
// and start at every offset within one.
constexpr std::size_t widest = 64;

TEST(Kernels, TheBaselinePathsAreThere) {
  EXPECT_TRUE(has_kernel(Kernel::scalar));
#if defined(__x86_64__)
  EXPECT_TRUE(has_kernel(Kernel::sse2));
#endif
  EXPECT_TRUE(has_kernel(best_kernel()));
  if (has_kernel(Kernel::avx512)) {
    EXPECT_EQ(best_kernel(), Kernel::avx512);
  } else if (has_kernel(Kernel::avx2)) {
    EXPECT_EQ(best_kernel(), Kernel::avx2);
  }
}

// A CPU taken to lack the wider kernels: the library's own path is then
// the widest one left, its loop the one that runs, and its bytes the
// formula's; the pretence undone gives the CPU's own choice back.
TEST(Kernels, APretendedOlderCpuTakesTheWidestPathLeft) {
  const Kernel own = best_kernel();
  test::Bytes d(offset::pixels + 300), s(offset::pixels + 300);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>(i * 7), s[i] = static_cast<unsigned char>(255 - i);
  for (const Kernel ceiling : all_kernels) {
    const Kernel before = pretend_widest(ceiling);
    EXPECT_EQ(before, Kernel::avx512) << "a pretence was left set";
    Kernel want = Kernel::scalar;
    for (const Kernel k : all_kernels) {
      if (static_cast<int>(k) <= static_cast<int>(ceiling) && has_kernel(k)) want = k;
    }
    EXPECT_EQ(best_kernel(), want) << kernel_name(ceiling);
    for (const Kernel k : all_kernels) {
      if (static_cast<int>(k) > static_cast<int>(ceiling)) {
        EXPECT_FALSE(has_kernel(k)) << kernel_name(k);
      }
    }
    test::Bytes mixed = d;
    mix_bytes(mixed.data() + offset::pixels, s.data() + offset::pixels, 300, 37);
    EXPECT_EQ(mixed, test::expected_mix(d, s, 37, 24)) << kernel_name(ceiling);
    pretend_widest(Kernel::avx512);
  }
  EXPECT_EQ(best_kernel(), own);
}

// The AVX-512 choice from what CPUID and XGETBV report: the CPU's F and BW
// bits, the system's OSXSAVE, and each register state XCR0 must show saved.
struct CpuCase {
  const char* name;
  x86::CpuReport cpu;
  bool usable;
};

constexpr std::uint32_t osxsave = 1u << 27, f = 1u << 16, bw = 1u << 30;
constexpr std::uint64_t saved = 0x2 | 0x4 | 0x20 | 0x40 | 0x80;

const CpuCase cpu_cases[] = {
    {"everything", {osxsave, f | bw, saved | 1}, true},
    {"every bit set", {~0u, ~0u, ~std::uint64_t{0}}, true},
    {"no_bw", {osxsave, f, saved}, false},
    {"no_f", {osxsave, bw, saved}, false},
    {"no_osxsave", {0, f | bw, saved}, false},
    {"sse_state_not_saved", {osxsave, f | bw, saved & ~std::uint64_t{0x2}}, false},
    {"avx_state_not_saved", {osxsave, f | bw, saved & ~std::uint64_t{0x4}}, false},
    {"opmask_not_saved", {osxsave, f | bw, saved & ~std::uint64_t{0x20}}, false},
    {"zmm_halves_not_saved", {osxsave, f | bw, saved & ~std::uint64_t{0x40}}, false},
    {"zmm16_31_not_saved", {osxsave, f | bw, saved & ~std::uint64_t{0x80}}, false},
    {"only_avx2_state", {osxsave, f | bw, 0x7}, false},
};

TEST(Kernels, Avx512OnlyWhereTheCpuHasItAndTheSystemSavesIt) {
  for (const CpuCase& c : cpu_cases) EXPECT_EQ(x86::avx512_usable(c.cpu), c.usable) << c.name;
}

#if defined(__linux__) && KOLMU_BLEND_X86
// The kernel's own view: Linux lists avx512bw only where it saves the state.
TEST(Kernels, TheChoiceAgreesWithTheSystemsCpuFlags) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0) {
  }
  if (line.empty()) GTEST_SKIP() << "/proc/cpuinfo lists no flags";
  std::istringstream words(line);
  bool avx2 = false, avx512f = false, avx512bw = false;
  for (std::string word; words >> word;) {
    avx2 |= word == "avx2";
    avx512f |= word == "avx512f";
    avx512bw |= word == "avx512bw";
  }
  EXPECT_EQ(has_kernel(Kernel::avx2), avx2);
  EXPECT_EQ(has_kernel(Kernel::avx512), avx512f && avx512bw);
}
#endif

// Deterministic bytes for the random cases.
struct Noise {
  std::uint32_t state;
  unsigned char next() { return static_cast<unsigned char>((state = state * 1664525u + 1013904223u) >> 24); }
};

// Every (d, s) pair at every percent, starting a byte past a 32-byte
// boundary so that no vector load is aligned.
TEST_P(EveryKernel, BytesEqualTheFormulaForEveryValue) {
  std::vector<unsigned char> d(256 * 256 + 1), s(256 * 256 + 1);
  for (int p = 0; p <= 100; ++p) {
    for (int i = 0; i < 256 * 256; ++i) {
      d[static_cast<std::size_t>(i) + 1] = static_cast<unsigned char>(i >> 8);
      s[static_cast<std::size_t>(i) + 1] = static_cast<unsigned char>(i);
    }
    ASSERT_EQ(mix_bytes_with(GetParam(), d.data() + 1, s.data() + 1, 256 * 256, p), GetParam());
    for (int i = 0; i < 256 * 256; ++i)
      ASSERT_EQ(d[static_cast<std::size_t>(i) + 1], weigh(i >> 8, i & 255, p))
          << "d " << (i >> 8) << " s " << (i & 255) << " p " << p;
  }
}

// Every length from 0 past two of the widest vectors, at every start within
// one: the count's bytes are mixed, the bytes around them untouched.
TEST_P(EveryKernel, BytesMixExactlyTheCountAtEveryLengthAndStart) {
  Noise noise{7};
  for (std::size_t start = 0; start < widest; ++start) {
    for (std::size_t count = 0; count <= 3 * widest - 1; ++count) {
      const int p = static_cast<int>((start * 7 + count * 13) % 101);
      test::Bytes d(start + count + 16), s(d.size());
      for (auto& b : d) b = noise.next();
      for (auto& b : s) b = noise.next();
      test::Bytes want = d;
      for (std::size_t i = start; i < start + count; ++i) want[i] = static_cast<unsigned char>(weigh(d[i], s[i], p));
      ASSERT_EQ(mix_bytes_with(GetParam(), d.data() + start, s.data() + start, count, p), GetParam());
      ASSERT_EQ(d, want) << "start " << start << " count " << count << " p " << p;
    }
  }
}

// 4096 words that between them hold every pair of high fields (64 x 64) and
// every pair of middle and of low fields (32 x 32), at every percent.
TEST_P(EveryKernel, WordsEqualTheFormulaForEveryFieldPair) {
  test::Bytes first(offset::pixels + 2 * 4096), second(first.size());
  for (std::size_t i = 0; i < 4096; ++i) {
    const auto d = fields(static_cast<int>(i >> 6), static_cast<int>(i >> 5 & 31), static_cast<int>(i & 31));
    const auto s = fields(static_cast<int>(i & 63), static_cast<int>(i & 31), static_cast<int>(i >> 5 & 31));
    first[offset::pixels + 2 * i] = static_cast<unsigned char>(d);
    first[offset::pixels + 2 * i + 1] = static_cast<unsigned char>(d >> 8);
    second[offset::pixels + 2 * i] = static_cast<unsigned char>(s);
    second[offset::pixels + 2 * i + 1] = static_cast<unsigned char>(s >> 8);
  }
  for (int p = 0; p <= 100; ++p) {
    test::Bytes d = first;
    ASSERT_EQ(mix_words16_with(GetParam(), d.data() + offset::pixels, second.data() + offset::pixels, 2 * 4096, p),
              GetParam());
    const test::Bytes want = test::expected_mix(first, second, p, 16);
    for (std::size_t i = offset::pixels; i < d.size(); i += 2)
      ASSERT_EQ(d[i] | d[i + 1] << 8, want[i] | want[i + 1] << 8)
          << std::hex << "d " << (first[i] | first[i + 1] << 8) << " s " << (second[i] | second[i + 1] << 8)
          << std::dec << " p " << p;
  }
}

// Random words at every length from 0 past two of the widest vectors, odd lengths
// included, at even and odd starts: whole words mixed, a last odd byte and
// everything around kept.
TEST_P(EveryKernel, WordsMixExactlyTheWholeWordsAtEveryLengthAndStart) {
  Noise noise{99};
  for (std::size_t start = offset::pixels; start < offset::pixels + widest; ++start) {
    for (std::size_t count = 0; count <= 3 * widest - 1; ++count) {
      const int p = static_cast<int>((start * 11 + count * 17) % 101);
      test::Bytes d(start + count + 16), s(d.size());
      for (auto& b : d) b = noise.next();
      for (auto& b : s) b = noise.next();
      // expected_mix works from past the headers to the end; give it exactly the region.
      test::Bytes window_d(d.begin() + static_cast<std::ptrdiff_t>(start - offset::pixels),
                           d.begin() + static_cast<std::ptrdiff_t>(start + count));
      test::Bytes window_s(s.begin() + static_cast<std::ptrdiff_t>(start - offset::pixels),
                           s.begin() + static_cast<std::ptrdiff_t>(start + count));
      const test::Bytes mixed = test::expected_mix(window_d, window_s, p, 16);
      test::Bytes want = d;
      std::copy(mixed.begin() + offset::pixels, mixed.end(), want.begin() + static_cast<std::ptrdiff_t>(start));
      ASSERT_EQ(mix_words16_with(GetParam(), d.data() + start, s.data() + start, count, p), GetParam());
      ASSERT_EQ(d, want) << "start " << start << " count " << count << " p " << p;
    }
  }
}

}  // namespace
}  // namespace kolmu_impl

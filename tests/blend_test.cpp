#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "blend/blend.h"
#include "bmp_writer.h"

namespace kolmu_impl {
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
      test::Bytes d(54 + count), s(54 + count);
      for (auto& b : d) b = next();
      for (auto& b : s) b = next();
      const test::Bytes want = test::expected_mix(d, s, p, 16);
      mix_words16(d.data() + 54, s.data() + 54, count, p);
      ASSERT_EQ(d, want) << "count " << count << " p " << p;
    }
  }
}

}  // namespace
}  // namespace kolmu_impl

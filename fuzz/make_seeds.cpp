// Writes the fuzzers' seed corpora, made from the test fixtures rather than
// kept as binary files: make_seeds DIR writes DIR/parse and DIR/job.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/bmp_writer.h"

using kolmu_impl::test::Bytes;
using kolmu_impl::test::make_bmp;
using kolmu_impl::test::prefix;
using kolmu_impl::test::with_byte;
using kolmu_impl::test::with_u32;

namespace {

// The job fuzzer's layout: TEXT FIRST SECOND FLAGS FIRST_LENGTH(2) TEXT_LENGTH(1).
Bytes job_input(const std::string& text, const Bytes& first, const Bytes& second, bool old_output) {
  Bytes out(text.begin(), text.end());
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  out.push_back(old_output ? 1 : 0);
  out.push_back(static_cast<unsigned char>(first.size()));
  out.push_back(static_cast<unsigned char>(first.size() >> 8));
  out.push_back(static_cast<unsigned char>(text.size()));
  return out;
}

Bytes plus(Bytes b, unsigned char v) {
  b.push_back(v);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root(argv[1]);
  std::filesystem::create_directories(root / "parse");
  std::filesystem::create_directories(root / "job");

  const std::vector<std::string> texts = {
      "day.bmp night.bmp 25", "", " \t\n\v\f\r ", "a.bmp b.bmp", "a.bmp b.bmp -",
      "a.bmp b.bmp +-5", "a.bmp b.bmp 0x50", "a.bmp b.bmp 40abc more", "a.bmp b.bmp 33.9",
      "a.bmp b.bmp +25", "a.bmp b.bmp 010", "a.bmp b.bmp -99999999999999999999",
      "a.bmp b.bmp 2147483648", "\t\na.bmp\f\r b.bmp\v 7", "'a' \"b\" %s%n 5",
      "\xA0" "a\x85 \xFF\xE9 5", std::string(99, 'n') + " b 1", std::string(100, 'n') + " b 1",
      std::string("a b\0 25", 7)};
  int n = 0;
  for (const std::string& text : texts) {
    kolmu_impl::test::write_file(root / "parse" / ("seed-" + std::to_string(n++)), Bytes(text.begin(), text.end()));
  }

  const Bytes a24 = make_bmp(3, 2, 24, 1), b24 = make_bmp(3, 2, 24, 2);
  const Bytes a16 = plus(make_bmp(3, 2, 16, 1), 7), b16 = plus(make_bmp(3, 2, 16, 2), 9);
  const Bytes a32 = make_bmp(2, 2, 32, 1), b32 = make_bmp(2, 2, 32, 2);
  struct Seed {
    std::string text;
    Bytes first, second;
    bool old_output;
  };
  const std::vector<Seed> seeds = {
      {"a b 25", a24, b24, true},
      {"a b 50", a16, b16, false},
      {"a b 75", a32, b32, true},
      {"b a 100", a24, b24, false},
      {"a b -3", a24, b24, true},
      {"kolmu.bmp b 40", a24, b24, true},
      {"a kolmu.bmp 40", a24, b24, false},
      {"a a 60", a24, b24, false},
      {"a b 5", make_bmp(3, 2, 8, 1), make_bmp(3, 2, 8, 2), true},
      {"a b 5", a24, make_bmp(4, 2, 24, 2), true},
      {"a b 5", a24, with_u32(b24, 22, static_cast<std::uint32_t>(-2)), true},
      {"a b 5", a24, with_byte(b24, 28, 32), true},
      {"a b 5", a24, plus(b24, 0), true},
      {"a b 5", prefix(a24, 29), b24, true},
      {"a b 5", prefix(a24, 30), prefix(b24, 30), true},
      {"a b 5", prefix(a24, 54), prefix(b24, 54), false},
      {"a b 5", with_byte(a24, 1, 'X'), b24, true},
      {"a b 5", a24, with_byte(b24, 0, 'X'), true},
      {"a b 5", {}, {}, true},
      {"c b 5", a24, b24, true},
      {"a c 5", a24, b24, true},
      {"a b", a24, b24, true},
  };
  n = 0;
  for (const Seed& s : seeds) {
    kolmu_impl::test::write_file(root / "job" / ("seed-" + std::to_string(n++)),
                                 job_input(s.text, s.first, s.second, s.old_output));
  }
  return 0;
}

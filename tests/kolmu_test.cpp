// Whole jobs through the built library, each in a directory of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "bitmap/bitmap.h"
#include "bmp_writer.h"
#include "fixtures.h"
#include "fuzz/reference.h"
#include "library.h"
#include "rules.h"
#include "scratch_dir.h"
#include "texts.h"
#include "threads.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kolmu_impl::test {
namespace {

namespace fs = std::filesystem;

// The text of `outcome` for `job`, naming its files as the job text does.
std::string text_for(Outcome outcome, const std::string& job) {
  const fuzz::Job parsed = fuzz::reference_parse(job);
  return text_of(outcome, parsed.first, parsed.second);
}

class Job : public testing::Test {
 protected:
  ScratchDir dir{"job"};
};

struct File {
  std::string name;
  Bytes bytes;
};

struct FailCase {
  const char* name;
  std::vector<File> files;
  std::string job;
  Outcome want;  // its text quotes the names as the job has them
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

const std::string long99(99, 'q');

const FailCase fail_cases[] = {
    {"empty_job", {}, "", Outcome::bad_parameters},
    {"no_number", {{"a.bmp", a24}, {"b.bmp", b24}}, "a.bmp b.bmp", Outcome::bad_parameters},
    {"name_of_100", {}, std::string(100, 'q') + " b.bmp 5", Outcome::bad_parameters},
    {"first_missing", {{"b.bmp", b24}}, "a.bmp b.bmp 5", Outcome::open_first},
    {"first_missing_second_too", {}, "a.bmp b.bmp 5", Outcome::open_first},
    {"first_missing_99", {}, long99 + " b.bmp 5", Outcome::open_first},
    {"second_name_of_100", {{"a.bmp", a24}}, "a.bmp " + std::string(100, 'q') + " 5", Outcome::bad_parameters},
    {"second_name_of_1000", {{"a.bmp", a24}}, "a.bmp " + std::string(1000, 'q') + " 5", Outcome::bad_parameters},
    {"second_missing_99", {{"a.bmp", a24}}, "a.bmp " + long99 + " 5", Outcome::open_second},
    {"second_not_bitmap_99", {{"a.bmp", a24}, {long99, {'B'}}}, "a.bmp " + long99 + " 5", Outcome::not_bitmap_second},
    {"quotes_belong_to_name", {{"a.bmp", a24}}, "'a.bmp' a.bmp 5", Outcome::open_first},
    {"per_cent_in_name", {}, "%s%d%n.bmp b 5", Outcome::open_first},
    {"first_not_bitmap", {{"a.bmp", with_byte(a24, 0, 'X')}}, "a.bmp b.bmp 5", Outcome::not_bitmap_first},
    {"first_empty", {{"a.bmp", {}}, {"b.bmp", b24}}, "a.bmp b.bmp 5", Outcome::not_bitmap_first},
    {"first_29_bytes", {{"a.bmp", prefix(a24, min_length - 1)}, {"b.bmp", b24}}, "a.bmp b.bmp 5", Outcome::not_bitmap_first},
    {"second_missing", {{"a.bmp", a24}}, "a.bmp b.bmp 5", Outcome::open_second},
    {"second_not_bitmap", {{"a.bmp", a24}, {"b.bmp", with_byte(b24, 1, 'N')}}, "a.bmp b.bmp 5", Outcome::not_bitmap_second},
    {"second_29_bytes", {{"a.bmp", a24}, {"b.bmp", prefix(b24, min_length - 1)}}, "a.bmp b.bmp 5", Outcome::not_bitmap_second},
    {"width", {{"a.bmp", a24}, {"b.bmp", make_bmp(6, 5, 24, 2)}}, "a.bmp b.bmp 5", Outcome::mismatch},
    {"top_down_with_bottom_up", {{"a.bmp", a24}, {"b.bmp", with_u32(b24, offset::height, static_cast<std::uint32_t>(-5))}}, "a.bmp b.bmp 5", Outcome::mismatch},
    {"24_with_8", {{"a.bmp", a24}, {"b.bmp", with_byte(b24, offset::bits_per_pixel, 8)}}, "a.bmp b.bmp 5", Outcome::mismatch},
    {"lengths_differ", {{"a.bmp", a24}, {"b.bmp", with_extra(b24, 9)}}, "a.bmp b.bmp 5", Outcome::mismatch},
    {"pair_of_8", {{"a.bmp", make_bmp(7, 5, 8, 1)}, {"b.bmp", make_bmp(7, 5, 8, 2)}}, "a.bmp b.bmp 5", Outcome::bad_depth},
    {"pair_of_1", {{"a.bmp", make_bmp(7, 5, 1, 1)}, {"b.bmp", make_bmp(7, 5, 1, 2)}}, "a.bmp b.bmp 5", Outcome::bad_depth},
    {"enormous_width_against_small", {{"a.bmp", with_u32(a24, offset::width, 0x7FFFFFFF)}, {"b.bmp", b24}}, "a.bmp b.bmp 5", Outcome::mismatch},
    {"enormous_dimensions_8_bit", {{"a.bmp", with_u32(with_u32(with_byte(a24, offset::bits_per_pixel, 8), offset::width, 0x7FFFFFFF), offset::height, 0x80000000)}, {"b.bmp", with_u32(with_u32(with_byte(b24, offset::bits_per_pixel, 8), offset::width, 0x7FFFFFFF), offset::height, 0x80000000)}}, "a.bmp b.bmp 5", Outcome::bad_depth},
    {"depth_280", {{"a.bmp", with_byte(a24, offset::bits_per_pixel + 1, 1)}, {"b.bmp", with_byte(b24, offset::bits_per_pixel + 1, 1)}}, "a.bmp b.bmp 5", Outcome::bad_depth},
    {"first_is_directory", {}, ". b.bmp 5", Outcome::open_first},
};

class FailingJob : public Job, public testing::WithParamInterface<FailCase> {};

// A failed job answers its text and leaves the old output and the directory
// exactly as they were.
TEST_P(FailingJob, AnswersItsTextAndChangesNothing) {
  const FailCase& c = GetParam();
  std::vector<std::string> names{"kolmu.bmp"};
  for (const File& f : c.files) {
    write_file(f.name, f.bytes);
    names.push_back(f.name);
  }
  write_file("kolmu.bmp", old_output);
  EXPECT_EQ(call(c.job), text_for(c.want, c.job));
  EXPECT_EQ(read_file("kolmu.bmp"), old_output);
  EXPECT_EQ(dir.others(names), std::vector<std::string>{});
  for (const File& f : c.files) EXPECT_EQ(read_file(f.name), f.bytes) << f.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, FailingJob, testing::ValuesIn(fail_cases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

struct MixCase {
  const char* name;
  Bytes first, second;
  std::string percent;
  int effective;
  int bpp;
};

void PrintTo(const MixCase& c, std::ostream* os) { *os << c.name; }

const MixCase mix_cases[] = {
    {"24_bit", a24, b24, "25", 25, 24},
    {"24_bit_top_down", with_u32(a24, offset::height, static_cast<std::uint32_t>(-5)), with_u32(b24, offset::height, static_cast<std::uint32_t>(-5)), "60", 60, 24},
    {"32_bit", make_bmp(5, 3, 32, 1), make_bmp(5, 3, 32, 2), "50", 50, 32},
    {"16_bit", make_bmp(5, 3, 16, 1), make_bmp(5, 3, 16, 2), "37", 37, 16},
    {"16_bit_odd_length", with_extra(make_bmp(5, 3, 16, 1), 0xAA), with_extra(make_bmp(5, 3, 16, 2), 0x55), "100", 100, 16},
    {"above_100_is_100", a24, b24, "250", 100, 24},
    {"below_0_is_0", a24, b24, "-7", 0, 24},
    {"trailing_text", a24, b24, "40abc more", 40, 24},
    {"header_only", make_bmp(0, 0, 24, 1), make_bmp(0, 0, 24, 2), "50", 50, 24},
    {"30_bytes", prefix(a24, 30), prefix(b24, 30), "50", 50, 24},
    {"55_bytes_16_bit", prefix(make_bmp(5, 3, 16, 1), 55), prefix(make_bmp(5, 3, 16, 2), 55), "50", 50, 16},
    {"enormous_dimensions", with_u32(with_u32(a24, offset::width, 0x7FFFFFFF), offset::height, 0x7FFFFFFF), with_u32(with_u32(b24, offset::width, 0x7FFFFFFF), offset::height, 0x7FFFFFFF), "50", 50, 24},
    {"most_negative_height", with_u32(a24, offset::height, 0x80000000), with_u32(b24, offset::height, 0x80000000), "50", 50, 24},
    {"56_bytes_16_bit", prefix(make_bmp(5, 3, 16, 1), 56), prefix(make_bmp(5, 3, 16, 2), 56), "50", 50, 16},
};

class MixingJob : public Job, public testing::WithParamInterface<MixCase> {};

TEST_P(MixingJob, WritesTheMixedFirstFile) {
  const MixCase& c = GetParam();
  write_file("a.bmp", c.first);
  write_file("b.bmp", c.second);
  write_file("kolmu.bmp", old_output);
  ASSERT_EQ(call("a.bmp b.bmp " + c.percent), "OK: .");
  const Bytes want = expected_mix(c.first, c.second, c.effective, c.bpp);
  EXPECT_EQ(read_file("kolmu.bmp"), want);
  const std::size_t headers = std::min(offset::pixels, want.size());
  EXPECT_EQ(prefix(read_file("kolmu.bmp"), headers), prefix(c.first, headers));
  EXPECT_EQ(read_file("a.bmp"), c.first);
  EXPECT_EQ(dir.others({"a.bmp", "b.bmp", "kolmu.bmp"}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, MixingJob, testing::ValuesIn(mix_cases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// Pairs whose ends fall a few bytes either side of a window's end, one and
// two windows into the pixels or into the file, at each depth: every window
// but the last is full, the first carries the headers, and a 16-bit pair of
// odd length ends in a byte that is kept, alone in a window of its own at
// window_length + 1. Only the length matters here; the headers claim more
// rows than the files hold, which no job reads.
struct EdgeCase {
  const char* name;
  std::uint16_t bpp;
  std::size_t length;
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

constexpr std::size_t window = window_length;
constexpr std::size_t pixels = offset::pixels;

const EdgeCase edge_cases[] = {
    {"16_pixels_window_less_2", 16, pixels + window - 2},
    {"16_pixels_window_plus_2", 16, pixels + window + 2},
    {"24_pixels_window_less_3", 24, pixels + window - 3},
    {"24_pixels_window_plus_1", 24, pixels + window + 1},
    {"32_pixels_window_less_4", 32, pixels + window - 4},
    {"32_pixels_window_plus_4", 32, pixels + window + 4},
    {"16_pixels_two_windows_less_2", 16, pixels + 2 * window - 2},
    {"24_pixels_two_windows_plus_3", 24, pixels + 2 * window + 3},
    {"32_pixels_two_windows_less_1", 32, pixels + 2 * window - 1},
    {"16_file_window_less_2", 16, window - 2},
    {"24_file_one_window", 24, window},
    {"32_file_two_windows_plus_3", 32, 2 * window + 3},
    {"16_odd_tail_alone_in_last_window", 16, window + 1},
    {"16_odd_tail_past_two_windows", 16, pixels + 2 * window + 1},
};

// A pair of `length` bytes at `bpp`, cut from bitmaps with rows enough.
std::pair<Bytes, Bytes> pair_of_length(std::uint16_t bpp, std::size_t length) {
  const std::size_t row = 1000u * bpp / 8;
  const auto height = static_cast<std::int32_t>(length / row + 1);
  return {prefix(make_bmp(1000, height, bpp, 5), length), prefix(make_bmp(1000, height, bpp, 6), length)};
}

class WindowEdge : public Job, public testing::WithParamInterface<EdgeCase> {};

TEST_P(WindowEdge, MixesEveryByteAcrossTheWindows) {
  const EdgeCase& c = GetParam();
  const auto [first, second] = pair_of_length(c.bpp, c.length);
  ASSERT_EQ(first.size(), c.length);
  write_file("a.bmp", first);
  write_file("b.bmp", second);
  write_file("kolmu.bmp", old_output);
  ASSERT_EQ(call("a.bmp b.bmp 37"), "OK: .");
  const Bytes have = read_file("kolmu.bmp");
  const Bytes want = expected_mix(first, second, 37, c.bpp);
  ASSERT_EQ(have.size(), want.size());
  const auto diverge = std::mismatch(have.begin(), have.end(), want.begin());
  EXPECT_EQ(diverge.first, have.end()) << "first wrong byte at " << (diverge.first - have.begin());
  EXPECT_EQ(dir.others({"a.bmp", "b.bmp", "kolmu.bmp"}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowEdge, testing::ValuesIn(edge_cases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// Files of 2 GiB or more are refused before anything is allocated; the
// files are sparse, so they cost no disk space. 2^32 + 54 bytes would look
// like a 54-byte bitmap to a length cut to 32 bits.
class HugeInput : public Job, public testing::WithParamInterface<std::uintmax_t> {};

TEST_P(HugeInput, IsUnableToOpen) {
  const std::uintmax_t size = GetParam();
  write_file("huge.bmp", a24);
  fs::resize_file("huge.bmp", size);
  ASSERT_EQ(fs::file_size("huge.bmp"), size);
  write_file("kolmu.bmp", old_output);
  write_file("b.bmp", b24);
  EXPECT_EQ(call("huge.bmp b.bmp 5"), text_for(Outcome::open_first, "huge.bmp b.bmp 5")) << size;
  EXPECT_EQ(call("b.bmp huge.bmp 5"), text_for(Outcome::open_second, "b.bmp huge.bmp 5")) << size;
  EXPECT_EQ(read_file("kolmu.bmp"), old_output);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HugeInput,
                         testing::Values(std::uintmax_t{1} << 31, (std::uintmax_t{1} << 32) + offset::pixels));

// A job may take its previous output as either input, or both: each input
// is read to its end and closed before the new output replaces it, which
// Windows refuses while a handle to kolmu.bmp is open.
struct OwnOutputCase {
  const char* name;
  const char* job;
  bool first_is_output, second_is_output;
};

void PrintTo(const OwnOutputCase& c, std::ostream* os) { *os << c.name; }

const OwnOutputCase own_output_cases[] = {
    {"as_first", "kolmu.bmp b.bmp 50", true, false},
    {"as_second", "a.bmp kolmu.bmp 50", false, true},
    {"as_both", "kolmu.bmp kolmu.bmp 50", true, true},
};

class PreviousOutput : public Job, public testing::WithParamInterface<OwnOutputCase> {};

TEST_P(PreviousOutput, ServesAsInputAndIsReplaced) {
  const OwnOutputCase& c = GetParam();
  write_file("a.bmp", a24);
  write_file("b.bmp", b24);
  ASSERT_EQ(call("a.bmp b.bmp 30"), "OK: .");
  const Bytes once = read_file("kolmu.bmp");
  ASSERT_EQ(call(c.job), "OK: .");
  EXPECT_EQ(read_file("kolmu.bmp"),
            expected_mix(c.first_is_output ? once : a24, c.second_is_output ? once : b24, 50, 24));
  EXPECT_EQ(dir.others({"a.bmp", "b.bmp", "kolmu.bmp"}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, PreviousOutput, testing::ValuesIn(own_output_cases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(Job, OutputThatCannotBeReplacedIsReportedAndLeavesNoTemporary) {
  write_file("a.bmp", a24);
  write_file("b.bmp", b24);
  fs::create_directory("kolmu.bmp");
  EXPECT_EQ(call("a.bmp b.bmp 50"), text_for(Outcome::write_failed, ""));
  EXPECT_TRUE(fs::is_directory("kolmu.bmp"));
  EXPECT_EQ(dir.others({"a.bmp", "b.bmp", "kolmu.bmp"}), std::vector<std::string>{});
}

// Several threads, each with its own pair (depths, sizes and percentages
// differ), racing on one output: every job succeeds, every output a thread
// reads back between its calls is one job's whole output, never a torn or
// half-written one, and the last is exactly one job's. README.md quotes the
// figures; the tsan preset runs this test under the thread sanitizer.
TEST_F(Job, ConcurrentJobsLeaveOneCompleteOutput) {
  constexpr int threads = 8;
  constexpr int calls = 100;
  constexpr std::uint16_t depths[] = {24, 16, 32};
  std::vector<Bytes> outputs;
  std::vector<std::string> jobs;
  for (int t = 0; t < threads; ++t) {
    const std::uint16_t bpp = depths[t % 3];
    const std::int32_t width = 33 + 6 * t;
    const Bytes a = make_bmp(width, 21, bpp, static_cast<std::uint32_t>(2 * t));
    const Bytes b = make_bmp(width, 21, bpp, static_cast<std::uint32_t>(2 * t + 1));
    const std::string n = std::to_string(t);
    write_file("a" + n + ".bmp", a);
    write_file("b" + n + ".bmp", b);
    const int percent = 10 + 10 * t;
    outputs.push_back(expected_mix(a, b, percent, bpp));
    jobs.push_back("a" + n + ".bmp b" + n + ".bmp " + std::to_string(percent));
  }
  std::vector<int> failures(threads, 0);
  std::vector<int> torn(threads, 0);
  ThreadGroup pool;
  for (int t = 0; t < threads; ++t) {
    const bool started = pool.start([t, &jobs, &outputs, &failures, &torn] {
      const auto at = static_cast<std::size_t>(t);
      for (int i = 0; i < calls; ++i) {
        failures[at] += call(jobs[at]) != "OK: .";
        std::ifstream in("kolmu.bmp", std::ios::binary);
#if defined(_WIN32)
        // Windows may refuse to open a file for the instant it is being
        // replaced; what must hold is that a file that opens is whole.
        if (!in.is_open()) continue;
#endif
        const Bytes seen{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        torn[at] += !in.is_open() ||
                    std::find(outputs.begin(), outputs.end(), seen) == outputs.end();
      }
    });
    ASSERT_TRUE(started) << "thread " << t;
  }
  pool.join();
  std::cout << threads << " threads x " << calls << " calls: "
            << std::accumulate(failures.begin(), failures.end(), 0) << " failed, "
            << std::accumulate(torn.begin(), torn.end(), 0) << " torn reads\n";
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << "thread " << t;
    EXPECT_EQ(torn[static_cast<std::size_t>(t)], 0) << "thread " << t;
  }
  const Bytes final_output = read_file("kolmu.bmp");
  EXPECT_EQ(std::count(outputs.begin(), outputs.end(), final_output), 1);
  EXPECT_EQ(dir.others({"kolmu.bmp"}).size(), std::size_t{2 * threads});
}

// The sweep: a valid pair of each depth, one file cut at every length, both
// cut at every length, and each header byte of one file inverted. Every job
// answers the text the rules give, and writes the rules' output or nothing.
TEST_F(Job, SweepOfCutAndFlippedPairs) {
  int jobs = 0;
  for (const std::uint16_t bpp : {std::uint16_t{24}, std::uint16_t{16}, std::uint16_t{32}}) {
    const Bytes a = make_bmp(5, 3, bpp, 1);
    const Bytes b = make_bmp(5, 3, bpp, 2);
    std::vector<std::pair<Bytes, Bytes>> pairs;
    for (std::size_t n = 0; n < a.size(); ++n) {
      pairs.emplace_back(prefix(a, n), b);
      pairs.emplace_back(a, prefix(b, n));
      pairs.emplace_back(prefix(a, n), prefix(b, n));
    }
    for (std::size_t at = 0; at < offset::pixels; ++at) {
      pairs.emplace_back(with_byte(a, at, static_cast<unsigned char>(~a[at])), b);
      pairs.emplace_back(a, with_byte(b, at, static_cast<unsigned char>(~b[at])));
    }
    for (const auto& [first, second] : pairs) {
      write_file("a.bmp", first);
      write_file("b.bmp", second);
      write_file("kolmu.bmp", old_output);
      const std::string want = text_of(outcome_of(first, second), "a.bmp", "b.bmp");
      const std::string where = std::to_string(bpp) + " bits, lengths " + std::to_string(first.size()) +
                                " and " + std::to_string(second.size()) + ", job " + std::to_string(jobs);
      ASSERT_EQ(call("a.bmp b.bmp 50"), want) << where;
      if (want == "OK: .") {
        ASSERT_EQ(read_file("kolmu.bmp"), expected_mix(first, second, 50, bpp)) << where;
      } else {
        ASSERT_EQ(read_file("kolmu.bmp"), old_output) << where;
      }
      ++jobs;
    }
  }
  EXPECT_EQ(dir.others({"a.bmp", "b.bmp", "kolmu.bmp"}), std::vector<std::string>{});
}

#if !defined(_WIN32)
std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "0%03o", static_cast<unsigned>(mode));
  return text;
}

// A new output is created 0666 and the umask takes its bits away. Under
// umask 022 alone, a file created 0644 would pass for one created 0666.
class NewOutputUnderUmask : public Job, public testing::WithParamInterface<mode_t> {};

TEST_P(NewOutputUnderUmask, HasTheUsualPermissions) {
  write_file("a.bmp", a24);
  write_file("b.bmp", b24);
  const mode_t mask = ::umask(GetParam());
  const std::string text = call("a.bmp b.bmp 50");
  ::umask(mask);
  ASSERT_EQ(text, "OK: .");
  struct stat info {};
  ASSERT_EQ(::stat("kolmu.bmp", &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666 & ~GetParam()) << octal(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Masks, NewOutputUnderUmask,
                         testing::Values(mode_t{0}, mode_t{002}, mode_t{022}, mode_t{077}),
                         [](const auto& test_info) { return "umask_" + octal(test_info.param); });

// The new kolmu.bmp takes the old one's permission bits, whatever the
// umask: a private output stays private, a shared one shared.
class OldOutputMode : public Job, public testing::WithParamInterface<mode_t> {};

TEST_P(OldOutputMode, IsKept) {
  write_file("a.bmp", a24);
  write_file("b.bmp", b24);
  write_file("kolmu.bmp", old_output);
  ASSERT_EQ(::chmod("kolmu.bmp", GetParam()), 0);
  const mode_t mask = ::umask(022);
  const std::string text = call("a.bmp b.bmp 50");
  ::umask(mask);
  ASSERT_EQ(text, "OK: .");
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(a24, b24, 50, 24));
  struct stat info {};
  ASSERT_EQ(::stat("kolmu.bmp", &info), 0);
  EXPECT_EQ(info.st_mode & 07777, GetParam()) << octal(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Modes, OldOutputMode,
                         testing::Values(mode_t{0600}, mode_t{0640}, mode_t{0604}, mode_t{0666}, mode_t{0751}),
                         [](const auto& test_info) { return "mode_" + octal(test_info.param); });

// Only root may give a file away, so only a root caller can keep another
// user's kolmu.bmp theirs.
TEST_F(Job, OldOutputOwnerIsKeptForRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t owner = 4321;
  constexpr gid_t group = 5432;
  write_file("a.bmp", a24);
  write_file("b.bmp", b24);
  write_file("kolmu.bmp", old_output);
  ASSERT_EQ(::chown("kolmu.bmp", owner, group), 0);
  ASSERT_EQ(::chmod("kolmu.bmp", 0640), 0);
  ASSERT_EQ(call("a.bmp b.bmp 50"), "OK: .");
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(a24, b24, 50, 24));
  struct stat info {};
  ASSERT_EQ(::stat("kolmu.bmp", &info), 0);
  EXPECT_EQ(info.st_uid, owner);
  EXPECT_EQ(info.st_gid, group);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(Job, SymbolicLinkNamedOutputIsReplacedNotWrittenThrough) {
  write_file("a.bmp", a24);
  write_file("b.bmp", b24);
  write_file("target", old_output);
  fs::create_symlink("target", "kolmu.bmp");
  ASSERT_EQ(call("a.bmp b.bmp 50"), "OK: .");
  EXPECT_FALSE(fs::is_symlink("kolmu.bmp"));
  EXPECT_EQ(read_file("target"), old_output);
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(a24, b24, 50, 24));
}

// Inputs that are not regular files are refused, and at once: none of them
// may block the host.
TEST_F(Job, OnlyRegularFilesAreRead) {
  write_file("b.bmp", b24);
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  fs::create_directory("folder");
  fs::create_symlink("nowhere", "dangling");
  fs::create_symlink("loop", "loop");
  write_file("kolmu.bmp", old_output);
  for (const std::string name : {"fifo", "folder", "dangling", "loop", "/dev/null", "/dev/zero"}) {
    EXPECT_EQ(call(name + " b.bmp 5"), text_of(Outcome::open_first, name, "b.bmp"));
    EXPECT_EQ(call("b.bmp " + name + " 5"), text_of(Outcome::open_second, "b.bmp", name));
  }
  EXPECT_EQ(read_file("kolmu.bmp"), old_output);
}
// Files of 2 GiB and more, made sparse so that they cost no disk: refused as
// unable to open before anything is allocated for them.
TEST_F(Job, FilesOf2GiBOrMoreAreUnableToOpen) {
  write_file("b.bmp", b24);
  write_file("kolmu.bmp", old_output);
  for (const off_t size : {off_t{1} << 31, (off_t{1} << 31) + 1, off_t{5} << 30}) {
    write_file("big.bmp", a24);  // a bitmap's header, then a hole
    ASSERT_EQ(::truncate("big.bmp", size), 0) << size;
    EXPECT_EQ(call("big.bmp b.bmp 5"), text_for(Outcome::open_first, "big.bmp b.bmp 5")) << size;
    EXPECT_EQ(call("b.bmp big.bmp 5"), text_for(Outcome::open_second, "b.bmp big.bmp 5")) << size;
  }
  EXPECT_EQ(read_file("kolmu.bmp"), old_output);
  EXPECT_EQ(dir.others({"b.bmp", "big.bmp", "kolmu.bmp"}), std::vector<std::string>{});
}

// Job texts a host may pass unchecked: white space of every kind, NUL bytes
// inside, and names made of bytes 0x01 to 0x1F, 0x7F and 0x80 to 0xFF.
struct TextCase {
  const char* name;
  std::string job;
  Outcome want;
  int percent;  // of the output, when want is ok
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

std::string byte_run(int from, int to) {
  std::string run;
  for (int c = from; c <= to; ++c) run.push_back(static_cast<char>(c));
  return run;
}

const std::string high_low = byte_run(0x80, 0xBF);
const std::string high_high = byte_run(0xC0, 0xFF);
const std::string controls = byte_run(0x01, 0x08) + byte_run(0x0E, 0x1F) + "\x7F";
const std::string high99(99, '\xE9');
const std::string spaces = "\t\n\v\f\r ";

const TextCase text_cases[] = {
    {"every_space_byte_around", spaces + "a.bmp" + spaces + "b.bmp" + spaces + "40" + spaces, Outcome::ok, 40},
    {"nul_before_number", std::string("a.bmp b.bmp\0 40", 15), Outcome::bad_parameters, 0},
    {"nul_inside_first", std::string("a.b\0mp b.bmp 40", 15), Outcome::bad_parameters, 0},
    {"nul_inside_number", std::string("a.bmp b.bmp 4\0" "0", 15), Outcome::ok, 4},
    {"high_byte_names", high_low + " " + high_high + " 60", Outcome::ok, 60},
    {"control_byte_name", controls + " b.bmp 20", Outcome::ok, 20},
    {"high_byte_missing", "\x80\xFF b.bmp 5", Outcome::open_first, 0},
    {"latin1_spaces_are_name_bytes", "a.bmp\xA0 b.bmp\x85 5", Outcome::open_first, 0},
    {"longest_text", "a.bmp " + high99 + " 5", Outcome::not_bitmap_second, 0},
    {"high_bytes_past_limit", std::string(100, '\xFF') + " b.bmp 5", Outcome::bad_parameters, 0},
};

class HostileText : public Job, public testing::WithParamInterface<TextCase> {};

TEST_P(HostileText, AnswersItsTextAndChangesNothingElse) {
  const TextCase& c = GetParam();
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"a.bmp", a24}, {"b.bmp", b24}, {high_low, a24}, {high_high, b24}, {controls, a24}, {high99, {'X'}}};
  std::vector<std::string> names{"kolmu.bmp"};
  for (const auto& [name, bytes] : files) {
    write_file(name, bytes);
    names.push_back(name);
  }
  write_file("kolmu.bmp", old_output);
  EXPECT_EQ(call(c.job), text_for(c.want, c.job));
  EXPECT_EQ(read_file("kolmu.bmp"), c.want == Outcome::ok ? expected_mix(a24, b24, c.percent, 24) : old_output);
  for (const auto& [name, bytes] : files) EXPECT_EQ(read_file(name), bytes);
  EXPECT_EQ(dir.others(names), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileText, testing::ValuesIn(text_cases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });
#endif

#if defined(_WIN32)
// A pipe server waiting for its client, as another program could leave one.
class PipeServer {
 public:
  PipeServer() {
    name_ = "\\\\.\\pipe\\kolmu-test-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(GetTickCount64());
    handle_ = CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                               PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  }
  ~PipeServer() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Devices, pipes and directories open under Windows, but only disk files
// are read: a read from any of the others could block the host.
TEST_F(Job, OnlyDiskFilesAreRead) {
  write_file("b.bmp", b24);
  fs::create_directory("folder");
  write_file("kolmu.bmp", old_output);
  PipeServer pipe;
  ASSERT_TRUE(pipe.valid()) << GetLastError();
  const std::vector<std::string> names{"NUL", "nul", "CON", "CONIN$", "COM1", "folder",
                                       "folder\\", pipe.name()};
  for (const std::string& name : names) {
    EXPECT_EQ(call(name + " b.bmp 5"), text_of(Outcome::open_first, name, "b.bmp"));
    EXPECT_EQ(call("b.bmp " + name + " 5"), text_of(Outcome::open_second, "b.bmp", name));
  }
  EXPECT_EQ(read_file("kolmu.bmp"), old_output);
  EXPECT_EQ(dir.others({"b.bmp", "folder", "kolmu.bmp"}), std::vector<std::string>{});
}

// A name is handed to the file calls byte for byte, in the host's code page.
TEST_F(Job, NarrowNamesAreUsedAsTheyStand) {
  const std::string name = "d\xE4y-\xA0.bmp";
  HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, a24.data(), static_cast<DWORD>(a24.size()), &written, nullptr));
  ASSERT_TRUE(CloseHandle(file));
  write_file("b.bmp", b24);
  ASSERT_EQ(call(name + " b.bmp 50"), "OK: .");
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(a24, b24, 50, 24));
}

// An output that another program holds open without delete sharing stays
// in the way: the job is reported once the retries run out, and leaves the
// old output and no temporary file.
TEST_F(Job, OutputHeldOpenIsReportedAndKept) {
  write_file("a.bmp", a24);
  write_file("b.bmp", b24);
  write_file("kolmu.bmp", old_output);
  HANDLE reader = CreateFileA("kolmu.bmp", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(call("a.bmp b.bmp 50"), text_for(Outcome::write_failed, ""));
  CloseHandle(reader);
  EXPECT_EQ(read_file("kolmu.bmp"), old_output);
  EXPECT_EQ(dir.others({"a.bmp", "b.bmp", "kolmu.bmp"}), std::vector<std::string>{});
}

// The file's properties show the project's version and the product's name.
TEST(DllResource, CarriesTheVersion) {
  const std::string dll = built_file(KOLMU_LIBRARY);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(dll.c_str(), &ignored);
  ASSERT_GT(size, 0u) << GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoA(dll.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof *fixed);
  EXPECT_EQ(fixed->dwFileVersionMS, DWORD{KOLMU_VERSION_MAJOR} << 16 | KOLMU_VERSION_MINOR);
  EXPECT_EQ(fixed->dwFileVersionLS, DWORD{KOLMU_VERSION_PATCH} << 16);
  EXPECT_EQ(fixed->dwFileType, DWORD{VFT_DLL});
  char* product = nullptr;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\StringFileInfo\\040904B0\\ProductName",
                             reinterpret_cast<void**>(&product), &length));
  EXPECT_STREQ(product, "kolmu");
}
#endif

}  // namespace
}  // namespace kolmu_impl::test

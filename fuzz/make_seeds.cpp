// Writes the fuzzers' seed corpora, made in code rather than kept as binary
// files: make_seeds DIR writes DIR/parse and DIR/job.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/job_input.h"

using kolmu_impl::fuzz::JobInput;
using kolmu_impl::fuzz::Patch;
using kolmu_impl::test::Bytes;
namespace sim = kolmu_impl::test::sim;
namespace fz = kolmu_impl::fuzz;

namespace {

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// depth: 0 24 bits, 1 16, 2 32, 3 8 (fuzz/job_input.h).
JobInput job(const std::string& text, std::uint8_t windows, std::int16_t extra, std::uint8_t depth = 0) {
  JobInput in;
  // "a b N" as the fuzzer spells it by default, so that mutations of the
  // seed keep naming the two files; any other text whole.
  char* end = nullptr;
  const long percent = text.rfind("a b ", 0) == 0 ? std::strtol(text.c_str() + 4, &end, 10) : 0;
  if (end != nullptr && *end == '\0' && end != text.c_str() + 4 && percent >= -128 && percent <= 127) {
    in.percent = static_cast<std::int8_t>(percent);
  } else {
    in.whole_text = true;
    in.text = text;
  }
  in.windows = windows;
  in.extra = extra;
  in.depth = depth;
  in.first = {0, 1};
  in.second = {0, 2};
  in.old_output = true;
  return in;
}

JobInput with(JobInput in, Patch patch) {
  in.patches.push_back(patch);
  return in;
}

// An event before the `which`th call of kind `call`: a failure with
// `error`, or another program's act.
JobInput failing(JobInput in, sim::Call call, unsigned which, sim::Act act, int error = 0, int slot = 0) {
  fz::aim(in, slot, call, which, act, error);
  return in;
}

// A world: who (byte 14), modes (15), the file system and old file (16),
// limits (17), as fuzz/job_input.h lays them out.
JobInput in_world(JobInput in, std::uint8_t who, std::uint8_t modes, std::uint8_t system, std::uint8_t sizes = 0) {
  in.who = who;
  in.modes = modes;
  in.system = system;
  in.sizes = sizes;
  return in;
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
    write_file(root / "parse" / ("seed-" + std::to_string(n++)), Bytes(text.begin(), text.end()));
  }

  using kolmu_impl::offset::bits_per_pixel;
  using kolmu_impl::offset::height;
  using kolmu_impl::offset::pixels;
  using kolmu_impl::offset::signature;
  using kolmu_impl::offset::width;
  constexpr auto depth_field = static_cast<std::int16_t>(bits_per_pixel);
  JobInput no_old = job("a b 50", 0, 200, 1);
  no_old.old_output = false;
  JobInput no_headers = job("a b 5", 0, 100);
  no_headers.headers = false;
  JobInput constant = job("a b 33", 1, 7, 2);
  constant.first = {1, 0xFF};
  constant.second = {2, 3};
  const std::vector<JobInput> seeds = {
      // Each depth, small and across one, two and three windows.
      job("a b 25", 0, 60), job("a b 50", 0, 61, 1), job("a b 75", 0, 62, 2),
      job("a b 40", 1, -2, 1), job("a b 40", 1, 1, 1), job("a b 40", 1, 3), job("a b 60", 1, 54),
      job("a b 60", 2, -1, 2), job("a b 60", 2, 55, 1), job("a b 10", 3, 4), job("a b 90", 3, -3, 1),
      no_old, constant, no_headers,
      [] { JobInput in = job("", 1, 2, 1); in.whole_text = false; in.percent = 77; return in; }(),
      [] { JobInput in = job(" more", 2, 3); in.whole_text = false; in.percent = -5; return in; }(),
      [] { JobInput in = job("", 3, -2, 2); in.whole_text = false; in.percent = 110; return in; }(),
      // Percentages, names and texts.
      job("b a 100", 0, 90), job("a b -3", 0, 90), job("kolmu.bmp b 40", 1, 9),
      job("a kolmu.bmp 40", 0, 90), job("a a 60", 1, 0), job("c b 5", 0, 90), job("a c 5", 0, 90),
      job("a b", 0, 90), job("a b 5", 0, 0), job("a b 5", 0, 29), job("a b 5", 0, 30),
      job("a b 5", 0, 54),
      // What the pair checks refuse: an 8-bit pair, a width, a height, a
      // depth, a length, a signature.
      job("a b 5", 0, 90, 3), job("a b 5", 1, 90, 3),
      with(job("a b 5", 0, 90), {1, 0, static_cast<std::int16_t>(width), 4}),
      with(job("a b 5", 2, 0), {1, 0, static_cast<std::int16_t>(height + 3), 0xFF}),
      with(job("a b 5", 0, 90), {2, 0, depth_field, 32}),
      with(job("a b 5", 0, 90), {0, 0, depth_field + 1, 1}),
      [] { JobInput in = job("a b 5", 1, 10); in.second_extra = 1; return in; }(),
      with(job("a b 5", 0, 90), {0, 0, static_cast<std::int16_t>(signature + 1), 'X'}),
      with(job("a b 5", 0, 90), {1, 0, static_cast<std::int16_t>(signature), 'X'}),
      // Patches at window edges.
      with(with(job("a b 45", 2, 100, 1), {2, 1, -1, 0xFF}), {0, 1, 0, 0}),
      with(job("a b 45", 3, 1, 1), {1, 3, 0, 0x80}),
      // Events: reads of either input, the reservation, each window's
      // write, the create, the windows' block, the rename, the lock.
      failing(job("a b 30", 2, 10), sim::Call::read, 3, sim::Act::fail, EIO),
      failing(job("a b 30", 2, 10), sim::Call::read, 2, sim::Act::short_io),
      failing(job("a b 30", 1, 10), sim::Call::read, 1, sim::Act::cut),
      failing(job("a b 30", 2, 10), sim::Call::reserve, 0, sim::Act::fail, ENOSPC),
      failing(job("a b 30", 2, 10), sim::Call::reserve, 0, sim::Act::fail, EOPNOTSUPP),
      failing(job("a b 30", 2, 10), sim::Call::write, 1, sim::Act::fail, ENOSPC),
      failing(job("a b 30", 3, 10), sim::Call::write, 2, sim::Act::short_io),
      failing(job("a b 30", 1, 10), sim::Call::create, 0, sim::Act::fail, EACCES),
      failing(job("a b 30", 1, 10), sim::Call::create, 0, sim::Act::fail, EEXIST),
      failing(job("a b 30", 1, 10), sim::Call::allocate, 0, sim::Act::fail, EIO),
      failing(job("a b 30", 1, 10), sim::Call::rename, 0, sim::Act::fail, EXDEV),
      failing(job("a b 30", 1, 10), sim::Call::rename, 0, sim::Act::swap_fifo),
      failing(job("a b 30", 1, 10), sim::Call::link, 0, sim::Act::create),
      failing(job("a b 30", 1, 10), sim::Call::open, 0, sim::Act::fail, EACCES),
      // Worlds: another user in a sticky folder, an append-only folder, a
      // read-only mount with kolmu.bmp bound into it, FAT, no O_TMPFILE,
      // no /proc, an ACL, a default ACL, a file-size limit of exactly the
      // output, a full disk, a folder the caller may not list.
      in_world(job("a b 30", 1, 10), 2 | 1 << 2 | 16, 5 | 2 << 3, 0),
      in_world(job("a b 30", 1, 10), 1 | 32, 1, 0),
      in_world(job("a b 30", 1, 10), 1 | 64 | 128, 1, 0),
      in_world(job("a b 30", 1, 10), 1, 1, 3),
      in_world(job("a b 30", 1, 10), 1, 1, 1),
      in_world(job("a b 30", 1, 10), 1, 1, 5),
      in_world(job("a b 30", 1, 10), 0, 1 | 4 << 3 | 64, 0),
      in_world(job("a b 30", 1, 10), 1, 1 | 128, 0),
      in_world(job("a b 30", 1, 10), 1, 1, 0, 1),
      in_world(job("a b 30", 1, 10), 1, 1, 0, 1 << 3),
      in_world(job("a b 30", 1, 10), 1, 2, 0),
      // Old files of each kind, an old file locked by another program.
      in_world(job("a b 30", 1, 10), 0, 1, 1 << 3), in_world(job("a b 30", 1, 10), 0, 1, 2 << 3),
      in_world(job("a b 30", 1, 10), 0, 1, 3 << 3), in_world(job("a b 30", 1, 10), 0, 1, 4 << 3),
      in_world(job("a b 30", 1, 10), 0, 1, 5 << 3), in_world(job("a b 30", 1, 10), 0, 1, 6 << 3),
      in_world(job("a b 30", 1, 10), 1 | 32, 1, 7 << 3),
  };
  n = 0;
  for (const JobInput& seed : seeds) {
    write_file(root / "job" / ("seed-" + std::to_string(n++)), kolmu_impl::fuzz::encode(seed));
  }
  // Inputs the job fuzzer failed on, as it found them: a failed job in place
  // that gave kolmu.bmp back a length past the file-size limit (SIGXFSZ);
  // a replacement in an append-only folder whose statx and inode flags a
  // sandbox refused, which left its temporary's name there.
  const std::vector<Bytes> regressions = {
      {0x0f, 0x01, 0x04, 0x00, 0x00, 0x00, 0x03, 0x83, 0x83, 0x83, 0x14, 0xa0, 0x83, 0x83, 0x83, 0xa9, 0x7e, 0x86, 0x40, 0x00, 0x00, 0x00, 0x73, 0x0a, 0xfd, 0xff, 0x61, 0x0f, 0xff, 0xff, 0x01, 0x07, 0x27, 0x07, 0x04, 0x00, 0xe1},
      {0x0f, 0x01, 0x04, 0x00, 0x00, 0x00, 0x6f, 0x74, 0x68, 0x15, 0x13, 0x40, 0x62, 0x29, 0x22, 0xf7, 0x00, 0x7b, 0x1b, 0x10, 0xd8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xef, 0xff, 0xff, 0xff, 0xff, 0xff},
  };
  n = 0;
  for (const auto& bytes : regressions)
    write_file(root / "job" / ("regression-" + std::to_string(n++)), bytes);
  return 0;
}

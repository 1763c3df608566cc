// The output tables on the file systems people keep pictures on: each case
// runs on a real mount made for it (mounts.h), in a mount namespace of the
// test's own. A test's name is its place in the matrix,
// <file system>/Output.Holds/<case>, and a file system has only the cases
// it can carry (no modes on FAT, exFAT or NTFS as ntfs-3g mounts it by
// default; fusefat's own limits, below). Linux, as root; tools/fs-matrix.sh prints the matrix.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "bmp_writer.h"
#include "fixtures.h"
#include "kill_trials.h"
#include "library.h"
#include "mounts.h"
#include "rules.h"
#include "scratch_dir.h"

namespace kolmu_impl::test {
namespace {

namespace fs = std::filesystem;

const char write_text[] = "ERR: unable to write file 'kolmu.bmp'...";

struct FileSystem {
  const char* name;
  FsKind kind;
  bool modes;  // stores a file's permission bits
  bool whole;  // none of fusefat's limits below
};

enum class Case {
  first_output,        // no kolmu.bmp yet
  replacement,         // an old kolmu.bmp replaced
  in_place,            // a folder that refuses new files, kolmu.bmp writable
  in_place_full_disk,  // the same, with less room left than the mix needs
  copy_back,           // kolmu.bmp a mount point: the rename is refused
  reader_open,         // a reader holds the old kolmu.bmp open
  input_named_kolmu,   // the old kolmu.bmp is the first input
  mode_kept,           // a private old kolmu.bmp stays private
  killed_replacing,    // jobs killed while they replace kolmu.bmp
  killed_first_output, // jobs killed while they make the first one
};

struct MatrixCase {
  const char* name;
  Case kind;
  bool needs_modes;
  bool needs_whole;  // a file system that sets lengths and keeps open files' data
};

const MatrixCase matrix_cases[] = {
    {"first_output", Case::first_output, false, false},
    {"replacement", Case::replacement, false, false},
    {"in_place", Case::in_place, false, true},
    {"in_place_full_disk", Case::in_place_full_disk, false, false},
    {"copy_back", Case::copy_back, false, true},
    {"reader_open", Case::reader_open, false, false},
    {"input_named_kolmu", Case::input_named_kolmu, false, true},
    {"mode_kept", Case::mode_kept, true, false},
    {"killed_replacing", Case::killed_replacing, false, true},
    {"killed_first_output", Case::killed_first_output, false, false},
};

struct Pair {
  FileSystem fs;
  MatrixCase c;
};

void PrintTo(const Pair& p, std::ostream* os) { *os << p.fs.name << "/" << p.c.name; }

std::vector<Pair> pairs_on(const FileSystem& on) {
  std::vector<Pair> pairs;
  for (const MatrixCase& c : matrix_cases)
    if ((!c.needs_modes || on.modes) && (!c.needs_whole || on.whole)) pairs.push_back({on, c});
  return pairs;
}

const auto pair_name = [](const auto& info) { return std::string(info.param.c.name); };

std::vector<std::string> leftovers() { return job_leftovers(); }

struct stat stat_of(const char* name) {
  struct stat info {};
  EXPECT_EQ(::lstat(name, &info), 0) << name << ": " << std::strerror(errno);
  return info;
}

// Whether the folder takes unnamed files (O_TMPFILE): where it does not, a
// job's temporary has its name from the start.
bool takes_unnamed_files(const char* folder) {
  const int fd = ::open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

class Output : public testing::TestWithParam<Pair> {};

TEST_P(Output, Holds) {
  const Pair& p = GetParam();
  ScratchDir dir(std::string("fs-") + p.fs.name);
  MountedFs mounted(p.fs.kind, dir.path());
  if (!mounted.reason().empty()) GTEST_SKIP() << p.fs.name << ": " << mounted.reason();
  const fs::path mnt = mounted.path();
  const fs::path job = mnt / "job";
  ASSERT_TRUE(fs::create_directory(job));
  ASSERT_EQ(::chdir(job.c_str()), 0);
  const Bytes mix = expected_mix(a24, b24, 50, 24);
  const auto pair = [] {
    write_file("a.bmp", a24);
    write_file("b.bmp", b24);
  };

  switch (p.c.kind) {
    case Case::first_output: {
      pair();
      EXPECT_EQ(call("a.bmp b.bmp 50"), "OK: .");
      EXPECT_EQ(read_file("kolmu.bmp"), mix);
      EXPECT_EQ(stat_of("kolmu.bmp").st_nlink, 1u);
      break;
    }
    case Case::replacement: {
      pair();
      write_file("kolmu.bmp", old_output);
      EXPECT_EQ(call("a.bmp b.bmp 50"), "OK: .");
      EXPECT_EQ(read_file("kolmu.bmp"), mix);
      EXPECT_EQ(stat_of("kolmu.bmp").st_nlink, 1u);
      break;
    }
    case Case::mode_kept: {
      pair();
      write_file("kolmu.bmp", old_output);
      ASSERT_EQ(::chmod("kolmu.bmp", 0640), 0);
      ASSERT_EQ(stat_of("kolmu.bmp").st_mode & 07777, 0640u) << "the file system kept no mode";
      const mode_t mask = ::umask(022);
      const std::string text = call("a.bmp b.bmp 50");
      ::umask(mask);
      EXPECT_EQ(text, "OK: .");
      EXPECT_EQ(read_file("kolmu.bmp"), mix);
      EXPECT_EQ(stat_of("kolmu.bmp").st_mode & 07777, 0640u);
      break;
    }
    case Case::reader_open: {
      pair();
      write_file("kolmu.bmp", old_output);
      const int reader = ::open("kolmu.bmp", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      EXPECT_EQ(call("a.bmp b.bmp 50"), "OK: .");
      // The reader keeps the file it opened, whole.
      unsigned char seen[64] = {};
      const ssize_t n = ::pread(reader, seen, sizeof seen, 0);
      EXPECT_EQ(Bytes(seen, seen + (n > 0 ? n : 0)), old_output);
      EXPECT_EQ(read_file("kolmu.bmp"), mix);
      ::close(reader);
      break;
    }
    case Case::input_named_kolmu: {
      const Bytes previous = make_bmp(7, 5, 24, 3);
      write_file("b.bmp", b24);
      write_file("kolmu.bmp", previous);
      EXPECT_EQ(call("kolmu.bmp b.bmp 50"), "OK: .");
      EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(previous, b24, 50, 24));
      break;
    }
    case Case::copy_back:
    case Case::in_place:
    case Case::in_place_full_disk: {
      // kolmu.bmp is `target`, another file of the same file system, bound
      // onto its name: a rename over it is refused (EBUSY), and the mix is
      // copied back into it. For in place, the job's folder is seen through
      // a read-only view (EROFS for any new file) with the writable target
      // bound in: kolmu.bmp is written in place.
      const bool full = p.c.kind == Case::in_place_full_disk;
      const Bytes big_a = make_bmp(1000, 1000, 24, 1);  // 3 MB, more than the full disk has
      const Bytes big_b = make_bmp(1000, 1000, 24, 2);
      if (full) {
        write_file(dir.path() / "a.bmp", big_a);
        write_file(dir.path() / "b.bmp", big_b);
      } else {
        pair();
      }
      write_file("kolmu.bmp", old_output);
      write_file(mnt / "target", old_output);
      const struct stat before = stat_of((mnt / "target").c_str());
      Mounts binds;
      fs::path where = job;
      if (p.c.kind == Case::copy_back) {
        ASSERT_TRUE(binds.bind(mnt / "target", job / "kolmu.bmp")) << std::strerror(errno);
      } else {
        where = dir.path() / "view";
        ASSERT_TRUE(fs::create_directory(where));
        ASSERT_TRUE(binds.bind(job, where, true)) << std::strerror(errno);
        ASSERT_TRUE(binds.bind(mnt / "target", where / "kolmu.bmp")) << std::strerror(errno);
      }
      if (full) fill(mnt, std::uintmax_t{1} << 20);
      const std::uintmax_t room = room_in(mnt);
      if (full) {
        ASSERT_LT(room, big_a.size() / 2) << "the disk did not fill";
      }
      ASSERT_EQ(::chdir(where.c_str()), 0);
      const std::string inputs =
          full ? (dir.path() / "a.bmp").string() + " " + (dir.path() / "b.bmp").string() : "a.bmp b.bmp";
      const std::string text = call(inputs + " 50");
      const std::vector<std::string> left_in_view = job_leftovers();
      ASSERT_EQ(::chdir(job.c_str()), 0);
      binds.clear();
      const struct stat after = stat_of((mnt / "target").c_str());
      EXPECT_EQ(after.st_ino, before.st_ino) << "not the same file";
      if (full) {
        // Nothing to lose to a full disk: the old bytes, length and room.
        EXPECT_EQ(text, write_text);
        EXPECT_EQ(read_file(mnt / "target"), old_output);
        EXPECT_GE(room_in(mnt) + (std::uintmax_t{256} << 10), room) << "room kept by the failed job";
      } else {
        EXPECT_EQ(text, "OK: .");
        EXPECT_EQ(read_file(mnt / "target"), mix);
      }
      EXPECT_EQ(left_in_view, std::vector<std::string>{});
      EXPECT_EQ(read_file("kolmu.bmp"), old_output) << "the file under the bound one";
      unfill(mnt);
      break;
    }
    case Case::killed_replacing:
    case Case::killed_first_output: {
      constexpr int trials = 20;
      const bool replacing = p.c.kind == Case::killed_replacing;
      const bool unnamed = takes_unnamed_files(".");
      const int left = kill_trials(replacing, trials, !unnamed);
      std::cout << p.fs.name << ": leftovers: " << left << " of " << trials << " kills"
                << (unnamed ? "" : " (named temporaries)") << "\n";
      // Unnamed temporaries: only a replacement's rename leaves one, whole.
      if (unnamed) {
        EXPECT_LE(left, replacing ? 4 : 0);
      }
      break;
    }
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
}

#define KOLMU_MATRIX_ROW(fs, modes, whole)                                                      \
  INSTANTIATE_TEST_SUITE_P(fs, Output, testing::ValuesIn(pairs_on({#fs, FsKind::fs, modes, whole})), \
                           pair_name)

KOLMU_MATRIX_ROW(ext2, true, true);
KOLMU_MATRIX_ROW(ext3, true, true);
KOLMU_MATRIX_ROW(ext4, true, true);
KOLMU_MATRIX_ROW(xfs, true, true);
KOLMU_MATRIX_ROW(btrfs, true, true);
KOLMU_MATRIX_ROW(tmpfs, true, true);
KOLMU_MATRIX_ROW(overlay, true, true);
KOLMU_MATRIX_ROW(exfat, false, true);
// fusefat sets no file's length (ftruncate answers EPERM, and an open with
// O_TRUNC leaves the old bytes), so nothing can be written in place or
// copied back and the test cannot lay an old kolmu.bmp over a longer one;
// and a read through one descriptor of a file gives zeros once another
// descriptor of it has been closed, which a job reading its previous
// output meets. Its other cases run.
KOLMU_MATRIX_ROW(fat, false, false);
KOLMU_MATRIX_ROW(ntfs, false, true);
KOLMU_MATRIX_ROW(bindfs, true, true);
KOLMU_MATRIX_ROW(sshfs, true, true);

}  // namespace
}  // namespace kolmu_impl::test

// Jobs that the kernel stops: killed outright in the middle, or cut short by
// a file-size limit or a missing permission. Each runs in a child process,
// on the built library, in a directory of its own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bmp_writer.h"
#include "cases.h"
#include "fixtures.h"
#include "rules.h"
#include "scratch_dir.h"
#include "texts.h"
#include "child_process.h"
#include "kill_trials.h"

namespace kolmu_impl::test {
namespace {

namespace fs = std::filesystem;

// Kills at moments spread over a job (kill_trials.h). The output is written
// unnamed, so a kill leaves nothing, but for one window: a replacement
// needs a name to rename, and a kill between the link that names the
// finished file and the rename leaves it, whole. A first output is linked
// straight to kolmu.bmp, and has no such window.
struct KillCase {
  const char* name;
  bool with_old_output;
  int most_left;  // kills that may land in that window, of 100
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

// most_left: the moment is a rename long; the figures are in the README.
const KillCase kill_cases[] = {{"replacing", true, 5}, {"first_output", false, 0}};

class Killed : public testing::TestWithParam<KillCase> {};

TEST_P(Killed, JobsLeaveTheOldOutputOrAWholeNewOneAndNothingElse) {
  constexpr int trials = 100;
  ScratchDir dir("kill");
  const int left = kill_trials(GetParam().with_old_output, trials);
  // The figure quoted in the README.
  std::cout << "leftovers: " << left << " of " << trials << " kills\n";
  EXPECT_LE(left, GetParam().most_left);
}

INSTANTIATE_TEST_SUITE_P(Crash, Killed, testing::ValuesIn(kill_cases), case_name);

// A file-size limit below the output's length: the host gets the write
// text and no signal, on the temporary's path and on the in-place one (a
// folder that takes no new file, as a user), whether or not it ignores
// SIGXFSZ, and kolmu.bmp is as it was.
struct SizeLimitCase {
  const char* name;
  bool in_place;
  bool signal_ignored;
};

void PrintTo(const SizeLimitCase& c, std::ostream* os) { *os << c.name; }

const SizeLimitCase size_limit_cases[] = {
    {"temporary", false, false},
    {"temporary_signal_ignored", false, true},
    {"in_place", true, false},
    {"in_place_signal_ignored", true, true},
};

class FileSizeLimit : public testing::TestWithParam<SizeLimitCase> {};

TEST_P(FileSizeLimit, FailsTheWriteWithoutASignal) {
  const SizeLimitCase& c = GetParam();
  if (c.in_place && ::geteuid() != 0) GTEST_SKIP() << "needs root, to give it up in a closed folder";
  ScratchDir dir("fsize");
  write_file("a.bmp", make_bmp(101, 70, 24, 1));  // 21 KB
  write_file("b.bmp", make_bmp(101, 70, 24, 2));
  write_file("kolmu.bmp", old_output);
  if (c.in_place) {
    ASSERT_EQ(::chmod("kolmu.bmp", 0666), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  }
  const bool in_place = c.in_place, ignored = c.signal_ignored;
  const std::string text = run_in_child("a.bmp b.bmp 50", [in_place, ignored] {
    if (ignored) ::signal(SIGXFSZ, SIG_IGN);
    if (in_place) drop_root();
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  });
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  EXPECT_EQ(text, text_of(Outcome::write_failed, "a.bmp", "b.bmp"));
  EXPECT_EQ(read_file("kolmu.bmp"), old_output);
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Crash, FileSizeLimit, testing::ValuesIn(size_limit_cases), case_name);

TEST(Crash, DirectoryWithoutWriteAccessFailsTheWrite) {
  ScratchDir dir("readonly");
  write_file("a.bmp", make_bmp(7, 5, 24, 1));
  write_file("b.bmp", make_bmp(7, 5, 24, 2));
  write_file("kolmu.bmp", old_output);
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(run_in_child("a.bmp b.bmp 50", drop_root), text_of(Outcome::write_failed, "a.bmp", "b.bmp"));
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(read_file("kolmu.bmp"), old_output);
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

TEST(Crash, UnreadableInputIsUnableToOpen) {
  ScratchDir dir("unreadable");
  write_file("a.bmp", make_bmp(7, 5, 24, 1));
  write_file("b.bmp", make_bmp(7, 5, 24, 2));
  write_file("kolmu.bmp", old_output);
  fs::permissions("b.bmp", fs::perms::none);
  EXPECT_EQ(run_in_child("a.bmp b.bmp 50", drop_root), text_of(Outcome::open_second, "a.bmp", "b.bmp"));
  EXPECT_EQ(read_file("kolmu.bmp"), old_output);
}

}  // namespace
}  // namespace kolmu_impl::test

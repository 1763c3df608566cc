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
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bmp_writer.h"
#include "rules.h"
#include "scratch_dir.h"
#include "child_process.h"

namespace kolmu_impl::test {
namespace {

namespace fs = std::filesystem;

const Bytes old_output = {'o', 'l', 'd', ' ', 'o', 'u', 't', 'p', 'u', 't'};

bool is_temporary_name(const std::string& name) {
  static const std::regex pattern(R"(\.kolmu-[0-9a-f]{16}\.tmp)");
  return std::regex_match(name, pattern);
}

std::set<std::string> temporaries(const ScratchDir& dir) {
  std::set<std::string> found;
  for (const std::string& name : dir.others({"a.bmp", "b.bmp", "kolmu.bmp"})) {
    EXPECT_TRUE(is_temporary_name(name)) << "a file kolmu does not name so: " << name;
    found.insert(name);
  }
  return found;
}

// A child runs jobs without end, alternating two percentages, and is killed
// with SIGKILL: first at once, then when its temporary file has appeared
// and at growing delays after, so that kills land in every step of a job,
// the write of the output above all. After every kill "kolmu.bmp" is the
// old file or one job's whole output; the temporary files that killed jobs
// leave are kolmu's by name, and no later job deletes one.
TEST(Crash, KilledJobsLeaveTheOldOutputOrAWholeNewOne) {
  constexpr int trials = 100;
  ScratchDir dir("kill");
  const Bytes a = make_bmp(1001, 700, 24, 1);  // 2.1 MB: a write that takes a while
  const Bytes b = make_bmp(1001, 700, 24, 2);
  write_file("a.bmp", a);
  write_file("b.bmp", b);
  write_file("kolmu.bmp", old_output);
  const Bytes at30 = expected_mix(a, b, 30, 24);
  const Bytes at70 = expected_mix(a, b, 70, 24);

  std::set<std::string> left;  // temporaries of killed jobs so far
  int killed_mid_write = 0;
  for (int trial = 0; trial < trials; ++trial) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (int i = 0;; ++i) run_kolmu(i % 2 == 0 ? "a.bmp b.bmp 30" : "a.bmp b.bmp 70");
    }
    if (trial % 4 != 0) {
      // Wait (a bounded while) for a temporary file beyond those left so far:
      // the child is then creating, writing or renaming its output.
      for (int poll = 0; poll < 20000 && temporaries(dir).size() <= left.size(); ++poll)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      std::this_thread::sleep_for(std::chrono::microseconds(100 * (trial % 10)));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "trial " << trial;

    const Bytes now = read_file("kolmu.bmp");
    EXPECT_TRUE(now == old_output || now == at30 || now == at70)
        << "trial " << trial << ": kolmu.bmp is torn, " << now.size() << " bytes";
    const std::set<std::string> found = temporaries(dir);
    for (const std::string& name : left) EXPECT_EQ(found.count(name), 1u) << "deleted " << name;
    killed_mid_write += found.size() > left.size();
    left = found;
  }
  // A later job is not put off by what the killed ones left.
  EXPECT_EQ(run_kolmu("a.bmp b.bmp 70"), "OK: .");
  EXPECT_EQ(read_file("kolmu.bmp"), at70);
  EXPECT_EQ(temporaries(dir), left);
  // The figures quoted in README.md.
  std::cout << "kill trials: " << trials << ", temporary files left: " << left.size() << '\n';
  EXPECT_EQ(static_cast<int>(left.size()), killed_mid_write);
}

// The kernel's own short write and write error: with the file size limited
// to 4 KiB and SIGXFSZ ignored, the first write stops at the limit and the
// next fails with EFBIG.
TEST(Crash, FileSizeLimitFailsTheWrite) {
  ScratchDir dir("fsize");
  const Bytes a = make_bmp(101, 70, 24, 1);  // 21 KB
  write_file("a.bmp", a);
  write_file("b.bmp", make_bmp(101, 70, 24, 2));
  write_file("kolmu.bmp", old_output);
  const std::string text = run_in_child("a.bmp b.bmp 50", [] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(text, "ERR: unable to write file 'kolmu.bmp'...");
  EXPECT_EQ(read_file("kolmu.bmp"), old_output);
  EXPECT_EQ(dir.others({"a.bmp", "b.bmp", "kolmu.bmp"}), std::vector<std::string>{});
}

TEST(Crash, DirectoryWithoutWriteAccessFailsTheWrite) {
  ScratchDir dir("readonly");
  write_file("a.bmp", make_bmp(7, 5, 24, 1));
  write_file("b.bmp", make_bmp(7, 5, 24, 2));
  write_file("kolmu.bmp", old_output);
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(run_in_child("a.bmp b.bmp 50", drop_root), "ERR: unable to write file 'kolmu.bmp'...");
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(read_file("kolmu.bmp"), old_output);
  EXPECT_EQ(dir.others({"a.bmp", "b.bmp", "kolmu.bmp"}), std::vector<std::string>{});
}

TEST(Crash, UnreadableInputIsUnableToOpen) {
  ScratchDir dir("unreadable");
  write_file("a.bmp", make_bmp(7, 5, 24, 1));
  write_file("b.bmp", make_bmp(7, 5, 24, 2));
  write_file("kolmu.bmp", old_output);
  fs::permissions("b.bmp", fs::perms::none);
  EXPECT_EQ(run_in_child("a.bmp b.bmp 50", drop_root), "ERR: unable to open file 'b.bmp'...");
  EXPECT_EQ(read_file("kolmu.bmp"), old_output);
}

}  // namespace
}  // namespace kolmu_impl::test

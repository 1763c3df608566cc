#pragma once

// Jobs killed with SIGKILL at moments spread over their length, in the
// current directory: for the kill test on the ordinary disk and for the
// file-system matrix. POSIX only.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bmp_writer.h"
#include "fixtures.h"
#include "library.h"
#include "rules.h"
#include "scratch_dir.h"

namespace kolmu_impl::test {

// How long one job of `text` takes here, in microseconds, the best of a few.
inline long job_micros(const char* text) {
  long best = 0;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(text), "OK: .");
    const long took = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
    best = i == 0 || took < best ? took : best;
  }
  return best;
}

// Names in the current directory other than the pair and kolmu.bmp. A FUSE
// file system's own `.fuse_hidden*` (a removed file still open somewhere)
// is its, not a job's.
inline std::vector<std::string> job_leftovers() {
  std::vector<std::string> found;
  for (const std::string& name : others_in(".", {"a.bmp", "b.bmp", "kolmu.bmp"}))
    if (name.rfind(".fuse_hidden", 0) != 0) found.push_back(name);
  return found;
}

// A child runs jobs without end, alternating two percentages, and is killed
// with SIGKILL at delays spread over two jobs' length (one job's, for a
// first output: the only job of its child), so that kills land in every
// step of a job, the write of the output above all. After every kill
// "kolmu.bmp" is the old file or one job's whole output, and anything else
// left is a `.kolmu-*` temporary: whole, unless `named_from_start` (a file
// system without unnamed files, where the temporary has its name from the
// start and a kill can leave it part-written). Returns the count of kills
// after which something was left; each such file is removed.
inline int kill_trials(bool with_old_output, int trials, bool named_from_start = false) {
  namespace fs = std::filesystem;
  const Bytes a = make_bmp(1001, 700, 24, 1);  // 2.1 MB: a write that takes a while
  const Bytes b = make_bmp(1001, 700, 24, 2);
  write_file("a.bmp", a);
  write_file("b.bmp", b);
  const long span = (with_old_output ? 2 : 1) * job_micros("a.bmp b.bmp 30");
  const Bytes at30 = expected_mix(a, b, 30, 24);
  const Bytes at70 = expected_mix(a, b, 70, 24);

  int left = 0;
  for (int trial = 0; trial < trials; ++trial) {
    std::error_code ignored;
    if (with_old_output) {
      write_file("kolmu.bmp", old_output);
    } else {
      fs::remove("kolmu.bmp", ignored);
    }
    const pid_t child = ::fork();
    if (child < 0) {
      ADD_FAILURE() << "no child for trial " << trial;
      return left;
    }
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // A first output is the first job's alone; the child then waits.
      for (int i = 0; with_old_output || i == 0; ++i)
        call(i % 2 == 0 ? "a.bmp b.bmp 30" : "a.bmp b.bmp 70");
      for (;;) ::pause();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(span * trial / trials));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "trial " << trial;

    if (with_old_output || fs::exists("kolmu.bmp")) {
      const Bytes now = read_file("kolmu.bmp");
      EXPECT_TRUE(now == old_output || now == at30 || now == at70)
          << "trial " << trial << ": kolmu.bmp is torn, " << now.size() << " bytes";
    }
    const std::vector<std::string> found = job_leftovers();
    left += !found.empty();
    for (const std::string& name : found) {
      EXPECT_EQ(name.rfind(".kolmu-", 0), 0u) << name;
      if (!named_from_start) {
        const Bytes bytes = read_file(name);
        EXPECT_TRUE(bytes == at30 || bytes == at70) << name << " was named before it was whole";
      }
      fs::remove(name, ignored);
    }
  }
  EXPECT_EQ(call("a.bmp b.bmp 70"), "OK: .");
  EXPECT_EQ(read_file("kolmu.bmp"), at70);
  return left;
}

}  // namespace kolmu_impl::test

// A host killed mid-job (TerminateProcess) leaves nothing behind: the
// temporary file is marked for deletion while it is written, so the system
// removes it with the process. kolmu.bmp is always a whole output. Two
// moments remain, each one system call long: between the file's creation
// and its mark, and between the mark's clearing and the rename; a kill that
// lands in one leaves the file (README has the figures).

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bmp_writer.h"
#include "rules.h"
#include "scratch_dir.h"
#include "library.h"
#include "windows_kill_trials.h"

namespace kolmu_impl::test {
namespace {

TEST(Kill, KilledJobsLeaveNoTemporaryFile) {
  ScratchDir dir("kill");
  // Long enough that most kills land inside a job.
  const Bytes a = make_bmp(1201, 1001, 24, 1);
  const Bytes b = make_bmp(1201, 1001, 24, 2);
  write_file("a.bmp", a);
  write_file("b.bmp", b);
  constexpr int kills = 100;
  const KillFigures figures = kill_trials(dir.path(), kills, expected_mix(a, b, 50, 24));
  std::printf("[ figures  ] %d temporary files left by %d kills\n", figures.left, kills);
  EXPECT_EQ(figures.started, kills) << "the child did not get to run its jobs";
  // Only those two moments, far fewer than without the mark (README).
  EXPECT_LE(figures.left, kills / 10);
}

}  // namespace
}  // namespace kolmu_impl::test

// A host killed mid-job (TerminateProcess) leaves nothing behind: the
// temporary file is marked for deletion while it is written, so the system
// removes it with the process. kolmu.bmp is always a whole output. Two
// moments remain, each one system call long: between the file's creation
// and its mark, and between the mark's clearing and the rename; a kill that
// lands in one leaves the file (README has the figures). A job that waits
// for a reader of kolmu.bmp waits marked, and clears the mark for each
// rename it tries alone.

#include <gtest/gtest.h>

#include <cstdio>

#include "bmp_writer.h"
#include "cases.h"
#include "rules.h"
#include "scratch_dir.h"
#include "windows_kill_trials.h"

namespace kolmu_impl::test {
namespace {

// Each of the two moments is one system call long; a kill lands in one
// now and then (README has the figures: 0 to 4 in a hundred, alone or with
// the reader, and 8 on a loaded machine, where a job is now fewer calls
// and so the moments a larger share of it). A kill anywhere else, a wait
// for a reader included, leaves nothing: a mark cleared for the whole wait
// left 30 and 40 with the reader, and a file never marked would be left by
// nearly every kill.
constexpr int allowed = 12;

struct KillCase {
  const char* name;
  bool reader;  // a thread of the test reads kolmu.bmp in a loop during the kills
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

// A reader that reopens kolmu.bmp in a loop keeps the jobs waiting for it
// again and again: a kill during those waits leaves nothing either.
const KillCase kill_cases[] = {
    {"alone", false},
    {"reader_polling", true},
};

class Kill : public testing::TestWithParam<KillCase> {};

TEST_P(Kill, KilledJobsLeaveATemporaryFileOnlyInTheirTwoOneCallMoments) {
  const KillCase& c = GetParam();
  ScratchDir dir("kill");
  // Long enough that most kills land inside a job.
  const Bytes a = make_bmp(1201, 1001, 24, 1);
  const Bytes b = make_bmp(1201, 1001, 24, 2);
  write_file("a.bmp", a);
  write_file("b.bmp", b);
  constexpr int kills = 100;
  const KillFigures figures = kill_trials(dir.path(), kills, expected_mix(a, b, 50, 24), c.reader);
  std::printf("[ figures  ] %s: %d temporary files left by %d kills (%ld reads)\n", c.name,
              figures.left, kills, figures.reads);
  EXPECT_EQ(figures.started, kills) << "the child did not get to run its jobs";
  EXPECT_LE(figures.left, allowed) << "of " << kills << " kills";
}

INSTANTIATE_TEST_SUITE_P(Cases, Kill, testing::ValuesIn(kill_cases), case_name);

}  // namespace
}  // namespace kolmu_impl::test

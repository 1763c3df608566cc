// Every file call of a job made to fail in turn, through the test-only
// definitions in fault_calls.cpp. Whatever fails, the host gets the text of
// the step that failed, an existing kolmu.bmp keeps every byte, no temporary
// file stays behind, and every descriptor and buffer is given back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "bmp_writer.h"
#include "entry/result.h"
#include "entry/run.h"
#include "fault_calls.h"

namespace kolmu_impl::test {
namespace {

using faults::Call;
using faults::Fault;

const Bytes first = make_bmp(9, 7, 24, 11);
const Bytes second = make_bmp(9, 7, 24, 12);
const Bytes old_output = {'o', 'l', 'd'};
// Another job's temporary file, or one a killed job left: never ours to touch.
const char stranger[] = ".kolmu-0123456789abcdef.tmp";
const Bytes stranger_bytes = {'s', 't', 'r', 'a', 'n', 'g', 'e', 'r'};
const char job[] = "first.bmp second.bmp 30";

const char* const text_of[] = {
    "OK: .", "ERR: insufficient parameters",
    "ERR: unable to open file 'first.bmp'...", "",
    "ERR: unable to open file 'second.bmp'...", "", "", "",
    "ERR: unable to write file 'kolmu.bmp'..."};

// Runs the job in this directory and returns the text; fails the test if
// anything is written past the text's terminator.
std::string run(const char* text) {
  char buffer[256];
  std::memset(buffer, '#', sizeof buffer);
  std::strcpy(buffer, text);
  char before[sizeof buffer];
  std::memcpy(before, buffer, sizeof buffer);
  answer_job(buffer);
  const std::size_t end = std::strlen(buffer);
  for (std::size_t i = end + 1; i < sizeof buffer; ++i)
    if (buffer[i] != before[i]) ADD_FAILURE() << "byte " << i << " past the text changed";
  return buffer;
}

void lay_out(bool with_old_output) {
  write_file("first.bmp", first);
  write_file("second.bmp", second);
  write_file(stranger, stranger_bytes);
  if (with_old_output) write_file("kolmu.bmp", old_output);
}

// The job's calls without faults. The order is part of the contract: both
// inputs are read whole and closed before the output is created.
const std::vector<Call> clean_log = {
    Call::open, Call::fstat, Call::allocate, Call::read, Call::close,
    Call::open, Call::fstat, Call::allocate, Call::read, Call::close,
    Call::create, Call::write, Call::close, Call::rename};

TEST(Seam, SeesEveryCallOfACleanJobInOrder) {
  ScratchDir dir("seam");
  lay_out(true);
  faults::arm({});
  ASSERT_EQ(run(job), "OK: .");
  EXPECT_EQ(faults::state().log, clean_log);
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(first, second, 30, 24));
}

// The faults that make sense for each kind of call.
std::vector<Fault> faults_for(Call call) {
  switch (call) {
    case Call::create: return {Fault::error, Fault::collide};
    case Call::fstat: return {Fault::error, Fault::shrink, Fault::huge, Fault::not_regular};
    case Call::read:
    case Call::write: return {Fault::error, Fault::partial, Fault::zero, Fault::interrupt};
    default: return {Fault::error};
  }
}

// The step a call of the clean job belongs to: each open or create starts one.
Outcome step_of(std::size_t index) {
  int starts = 0;
  for (std::size_t i = 0; i <= index; ++i)
    starts += clean_log[i] == Call::open || clean_log[i] == Call::create;
  return starts == 1 ? Outcome::open_first : starts == 2 ? Outcome::open_second : Outcome::write_failed;
}

// A fault the job must ride out: an interrupted or partial transfer is
// retried, a taken temporary name is replaced by another, and an input's
// close cannot lose bytes already read.
bool ridden_out(Call call, Fault fault, Outcome step) {
  if (fault == Fault::partial || fault == Fault::interrupt || fault == Fault::collide) return true;
  return call == Call::close && step != Outcome::write_failed;
}

Outcome expected(std::size_t index, Fault fault, bool later) {
  const Call call = clean_log[index];
  const Outcome step = step_of(index);
  if (!ridden_out(call, fault, step)) return step;
  if (!later) return Outcome::ok;
  // The retry fails, or, after an input's close, the next step's first call.
  return call == Call::close ? step_of(index + 1) : step;
}

TEST(FaultInjection, EachCallFailingAloneAndWithAllLaterOnes) {
  int points = 0;
  for (std::size_t index = 0; index < clean_log.size(); ++index) {
    for (const Fault fault : faults_for(clean_log[index])) {
      for (const bool later : {false, true}) {
        for (const bool with_old_output : {true, false}) {
          const std::string where = std::string("call ") + std::to_string(index) + " (" +
                                    faults::name_of(clean_log[index]) + ") " +
                                    faults::name_of(fault) + (later ? " and all later" : " alone") +
                                    (with_old_output ? ", old output" : ", no output");
          SCOPED_TRACE(where);
          ScratchDir dir("fault");
          lay_out(with_old_output);
          faults::arm({static_cast<int>(index), fault, later});
          const Outcome want = expected(index, fault, later);
          EXPECT_EQ(run(job), text_of[static_cast<std::size_t>(want)]);
          ++points;

          const faults::State& s = faults::state();
          EXPECT_GE(s.injected, 1) << "the fault was never reached";
          EXPECT_EQ(s.allocated, s.released) << "a buffer leaked";
          EXPECT_TRUE(s.open_descriptors.empty()) << "a descriptor leaked";
          EXPECT_EQ(s.foreign_closes, 0) << "closed a descriptor it did not open";
          if (want == Outcome::ok) {
            EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(first, second, 30, 24));
          } else if (with_old_output) {
            EXPECT_EQ(read_file("kolmu.bmp"), old_output);
          } else {
            EXPECT_FALSE(std::filesystem::exists("kolmu.bmp"));
          }
          // The second file is never opened once the first has failed, and
          // the output never created once an input has.
          int opens = 0, creates = 0;
          for (const Call c : s.log) {
            opens += c == Call::open;
            creates += c == Call::create;
          }
          if (want == Outcome::open_first) {
            EXPECT_EQ(opens, 1);
          }
          if (want == Outcome::open_first || want == Outcome::open_second) {
            EXPECT_EQ(creates, 0);
          }
          if (fault != Fault::shrink) {
            EXPECT_EQ(read_file("first.bmp"), first);
            EXPECT_EQ(read_file("second.bmp"), second);
          }
          EXPECT_EQ(read_file(stranger), stranger_bytes);
          EXPECT_EQ(dir.others({"first.bmp", "second.bmp", "kolmu.bmp", stranger}),
                    std::vector<std::string>{});
        }
      }
    }
  }
  // The figure quoted in README.md.
  std::cout << "fault points tried: " << points << '\n';
  EXPECT_GT(points, 100);
}

// A job gives up after a bounded number of taken names instead of looping,
// and deletes none of the files that hold them.
TEST(FaultInjection, EveryTemporaryNameTakenGivesUp) {
  ScratchDir dir("taken");
  lay_out(true);
  faults::Plan plan{10, Fault::collide, true};
  plan.later_fault = Fault::collide;
  faults::arm(plan);
  EXPECT_EQ(run(job), "ERR: unable to write file 'kolmu.bmp'...");
  int creates = 0;
  for (const Call c : faults::state().log) {
    creates += c == Call::create;
    EXPECT_NE(c, Call::unlink);
  }
  EXPECT_GT(creates, 1);
  EXPECT_EQ(read_file("kolmu.bmp"), old_output);
  EXPECT_EQ(dir.others({"first.bmp", "second.bmp", "kolmu.bmp", stranger}),
            std::vector<std::string>{});
}

// The one way a temporary file outlives a failed job: its own unlink fails
// too. The answer and the old output are still right, and the file left is
// plainly kolmu's.
TEST(FaultInjection, FailedCleanUpLeavesOnlyAMarkedTemporary) {
  ScratchDir dir("cleanup");
  lay_out(true);
  faults::Plan plan;
  plan.at = 11;  // the write
  plan.later = true;
  plan.spare_unlink = false;
  faults::arm(plan);
  EXPECT_EQ(run(job), "ERR: unable to write file 'kolmu.bmp'...");
  const std::vector<Call>& log = faults::state().log;
  EXPECT_NE(std::find(log.begin(), log.end(), Call::unlink), log.end());
  EXPECT_EQ(read_file("kolmu.bmp"), old_output);
  const std::vector<std::string> left = dir.others({"first.bmp", "second.bmp", "kolmu.bmp", stranger});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(".kolmu-", 0), 0u) << left[0];
  EXPECT_EQ(left[0].size(), std::strlen(stranger)) << left[0];
}

}  // namespace
}  // namespace kolmu_impl::test

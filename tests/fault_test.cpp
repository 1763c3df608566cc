// Every file call of a job made to fail in turn, through the test-only
// definitions in fault_calls.cpp. Whatever fails, the host gets the text of
// the step that failed, an existing kolmu.bmp keeps every byte, no temporary
// file stays behind, and every descriptor and buffer is given back.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "bmp_writer.h"
#include "rules.h"
#include "scratch_dir.h"
#include "entry/result.h"
#include "entry/run.h"
#include "fault_calls.h"

namespace kolmu_impl::test {
namespace {

using faults::Call;
using faults::Fault;

// Long enough for two windows: every read and write of the stream is
// failed in both, after the temporary file exists and has been reserved.
const Bytes first = make_bmp(300, 300, 24, 11);
const Bytes second = make_bmp(300, 300, 24, 12);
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

// One call of a clean job, and what the job answers when that call fails
// outright; ok where the job does without it.
struct Step {
  Call call;
  Outcome fails_with;
};

// The job's calls without faults. The order is part of the contract: both
// inputs are opened and checked before the output is created, and each
// window is read from both files before it is written.
std::vector<Step> clean_job(bool with_old_output) {
  std::vector<Step> steps = {
      {Call::folder, Outcome::ok},  // names are then resolved as they come
      {Call::open, Outcome::open_first},   {Call::fstat, Outcome::open_first},
      {Call::read, Outcome::open_first},   {Call::open, Outcome::open_second},
      {Call::fstat, Outcome::open_second}, {Call::read, Outcome::open_second},
      {Call::allocate, Outcome::write_failed},  // both windows, in one block
      {Call::lstat, Outcome::ok},  // the old output's mode is then not known
  };
  if (with_old_output) steps.push_back({Call::access, Outcome::write_failed});
  steps.push_back({Call::random, Outcome::ok});  // the name then comes from the clock
  steps.push_back({Call::create, Outcome::write_failed});
  steps.push_back({Call::reserve, Outcome::write_failed});
  for (int window = 0; window < 2; ++window) {
    steps.push_back({Call::read, Outcome::open_first});
    steps.push_back({Call::read, Outcome::open_second});
    steps.push_back({Call::write, Outcome::write_failed});
  }
  // Both inputs, read to their end: nothing is lost if their close fails.
  steps.push_back({Call::close, Outcome::ok});
  steps.push_back({Call::close, Outcome::ok});
  if (with_old_output) {
    steps.push_back({Call::chown, Outcome::write_failed});
    steps.push_back({Call::chmod, Outcome::write_failed});
  }
  steps.push_back({Call::close, Outcome::write_failed});
  steps.push_back({Call::rename, Outcome::write_failed});
  // The folder, once the output is in place.
  steps.push_back({Call::close, Outcome::ok});
  return steps;
}

std::vector<Call> calls_of(const std::vector<Step>& steps) {
  std::vector<Call> calls;
  for (const Step& step : steps) calls.push_back(step.call);
  return calls;
}

TEST(Seam, SeesEveryCallOfACleanJobInOrder) {
  for (const bool with_old_output : {true, false}) {
    ScratchDir dir("seam");
    lay_out(with_old_output);
    faults::arm({});
    ASSERT_EQ(run(job), "OK: .");
    EXPECT_EQ(faults::state().log, calls_of(clean_job(with_old_output))) << with_old_output;
    EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(first, second, 30, 24));
  }
}

// The faults that make sense for each kind of call.
std::vector<Fault> faults_for(Call call) {
  switch (call) {
    case Call::create: return {Fault::error, Fault::collide, Fault::denied};
    case Call::fstat: return {Fault::error, Fault::shrink, Fault::huge, Fault::not_regular};
    case Call::read:
      return {Fault::error, Fault::partial, Fault::zero, Fault::interrupt, Fault::shrink};
    case Call::write: return {Fault::error, Fault::partial, Fault::zero, Fault::interrupt};
    case Call::reserve: return {Fault::error, Fault::unsupported, Fault::interrupt};
    case Call::chown:
    case Call::rename: return {Fault::error, Fault::denied};
    default: return {Fault::error};
  }
}

// What the job answers when call `index` of the clean job meets `fault`,
// alone or with every later call failing outright.
Outcome expected(const std::vector<Step>& steps, std::size_t index, Fault fault, bool later,
                 bool with_old_output) {
  const Step& step = steps[index];
  // An interrupted or partial transfer is retried, a taken name replaced by
  // another: when later calls fail too, the retry fails this step.
  if (fault == Fault::partial || fault == Fault::interrupt || fault == Fault::collide)
    return later ? step.fails_with : Outcome::ok;
  if (fault == Fault::denied) {
    // A refused chown is the caller's own file, and kept. A folder that
    // refuses a new file or the rename leads to the in-place last resort,
    // which needs an old output and calls of its own.
    if (step.call == Call::chown) return later ? Outcome::write_failed : Outcome::ok;
    return with_old_output && !later ? Outcome::ok : Outcome::write_failed;
  }
  if (fault == Fault::shrink) return step.fails_with;  // found when the window is read
  // A reservation the file system cannot make is done without, as is each
  // step whose failure costs nothing; with later calls failing, the next
  // step that matters fails.
  const bool done_without = fault == Fault::unsupported || step.fails_with == Outcome::ok;
  if (!done_without) return step.fails_with;
  if (!later) return Outcome::ok;
  for (std::size_t next = index + 1; next < steps.size(); ++next)
    if (steps[next].fails_with != Outcome::ok) return steps[next].fails_with;
  return Outcome::ok;
}

TEST(FaultInjection, EachCallFailingAloneAndWithAllLaterOnes) {
  int points = 0;
  for (const bool with_old_output : {true, false}) {
    const std::vector<Step> steps = clean_job(with_old_output);
    for (std::size_t index = 0; index < steps.size(); ++index) {
      for (const Fault fault : faults_for(steps[index].call)) {
        for (const bool later : {false, true}) {
          const std::string where = std::string("call ") + std::to_string(index) + " (" +
                                    faults::name_of(steps[index].call) + ") " +
                                    faults::name_of(fault) + (later ? " and all later" : " alone") +
                                    (with_old_output ? ", old output" : ", no output");
          SCOPED_TRACE(where);
          ScratchDir dir("fault");
          lay_out(with_old_output);
          faults::Plan plan;
          plan.at = static_cast<int>(index);
          plan.fault = fault;
          plan.later = later;
          faults::arm(plan);
          const Outcome want = expected(steps, index, fault, later, with_old_output);
          EXPECT_EQ(run(job), text_of[static_cast<std::size_t>(want)]);
          ++points;

          const faults::State& s = faults::state();
          EXPECT_GE(s.injected, 1) << "the fault was never reached";
          EXPECT_EQ(s.allocated, s.released) << "a window leaked";
          EXPECT_TRUE(s.open_descriptors.empty()) << "a descriptor leaked";
          EXPECT_EQ(s.foreign_closes, 0) << "closed a descriptor it did not open";
          if (want == Outcome::ok) {
            EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(first, second, 30, 24));
          } else if (with_old_output) {
            EXPECT_EQ(read_file("kolmu.bmp"), old_output);
          } else {
            EXPECT_FALSE(std::filesystem::exists("kolmu.bmp"));
          }
          // The second file is never opened once the first has failed its
          // checks, and the output never created once an input has. A file
          // that shrinks after it was measured is found only as it is read.
          int opens = 0, creates = 0;
          for (const Call c : s.log) {
            opens += c == Call::open;
            creates += c == Call::create;
          }
          if (want == Outcome::open_first && index < 4 && fault != Fault::shrink) {
            EXPECT_EQ(opens, 1);
          }
          if ((want == Outcome::open_first || want == Outcome::open_second) && index < 7 &&
              fault != Fault::shrink) {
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
  EXPECT_GT(points, 200);
}

// A file already standing at the name a job draws is left alone, whoever
// made it: the job moves on to its next draw. Every create asks for O_EXCL,
// which is what makes this hold against a file that appears meanwhile.
TEST(FaultInjection, TakenTemporaryNameIsLeftAloneAndAnotherDrawn) {
  ScratchDir dir("draw");
  lay_out(true);
  faults::Plan plan;
  plan.draws = {0x0123456789abcdefull, 0xfedcba9876543210ull};
  faults::arm(plan);
  EXPECT_EQ(run(job), "OK: .");
  EXPECT_EQ(read_file(stranger), stranger_bytes);
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(first, second, 30, 24));
  ASSERT_EQ(faults::state().create_flags.size(), 2u);
  for (const int flags : faults::state().create_flags) EXPECT_EQ(flags & O_EXCL, O_EXCL);
  EXPECT_EQ(dir.others({"first.bmp", "second.bmp", "kolmu.bmp", stranger}),
            std::vector<std::string>{});
}

// A job gives up after a bounded number of taken names instead of looping,
// and deletes none of the files that hold them.
TEST(FaultInjection, EveryTemporaryNameTakenGivesUp) {
  ScratchDir dir("taken");
  lay_out(true);
  faults::Plan plan;
  plan.at = 11;  // the first create
  plan.fault = Fault::collide;
  plan.later = true;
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
  plan.at = 15;  // the first window's write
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

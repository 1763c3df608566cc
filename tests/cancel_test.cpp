// Host threads that take cancellation asynchronously, on the built library:
// a cancel that lands inside a call waits for the job to finish or fail
// cleanly and is acted on as the call returns; the caller gets its own
// cancel state and type back. POSIX only.

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bmp_writer.h"
#include "cases.h"
#include "cancel_trials.h"
#include "child_process.h"
#include "rules.h"
#include "scratch_dir.h"

namespace kolmu_impl::test {
namespace {

struct AsyncWorker {
  kolmu_function kolmu = nullptr;
  const char* job = nullptr;
  std::atomic<bool> started{false};
  std::atomic<bool> in_call{false};
  std::atomic<int> calls{0};
  std::atomic<int> failures{0};
  std::atomic<int> type_changes{0};
};

// The host's thread, cancellable at any instruction outside a call. So it
// calls nothing between jobs that is not safe under asynchronous
// cancellation (no stdio, no allocation: so its buffer is its own, on the
// stack, not call_checked's), holds nothing to destroy, and is not
// noexcept: the forced unwind runs through this frame. The loop has no
// cancellation point at all; its bound turns a cancel that never lands into
// a failure rather than a hang: it returns its argument, where a cancelled
// thread's result is PTHREAD_CANCELED, or null from glibc 2.34 on when the
// cancel is acted on inside pthread_setcancelstate.
void* run_async_jobs(void* argument) {
  AsyncWorker& worker = *static_cast<AsyncWorker*>(argument);
  int previous = 0;
  ::pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &previous);
  worker.started = true;
  const std::size_t length = std::strlen(worker.job) + 1;
  for (int i = 0; i < 100000; ++i) {
    char buffer[KOLMU_BUFFER_SIZE + 64];
    std::memcpy(buffer, worker.job, length);
    worker.in_call = true;
    worker.kolmu(nullptr, nullptr, buffer, nullptr, 0, 0);
    worker.in_call = false;
    ++worker.calls;
    if (std::memcmp(buffer, "OK: .", 6) != 0) ++worker.failures;
    int type = 0;
    ::pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &type);
    if (type != PTHREAD_CANCEL_ASYNCHRONOUS) ++worker.type_changes;
  }
  return argument;
}

// Issue 15: a hold that gave cancellation back in its destructor, inside
// the job's noexcept frames, had glibc act on the pending asynchronous
// cancel there at once, and the unwind through them aborted the host
// ("terminate called without an active exception").
TEST(AsyncCancellation, CancelledMidCallTheHostGoesOnAndTheOutputIsWhole) {
  constexpr int trials = 40;
  ScratchDir dir("asynccancel");
  CancelTrials pair;
  ASSERT_NE(pair.kolmu, nullptr);
  ASSERT_EQ(pair.time_job(1), "OK: .");

  int inside_a_job = 0;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE(pair.trace(trial));
    // kolmu.bmp holds the other mix when the thread starts: after the
    // cancel it is that one or this thread's, whole.
    const int mine = trial % 2;
    ASSERT_EQ(call(pair.jobs[1 - mine]), "OK: .");
    AsyncWorker worker;
    worker.kolmu = pair.kolmu;
    worker.job = pair.jobs[mine];
    pthread_t thread{};
    ASSERT_EQ(::pthread_create(&thread, nullptr, run_async_jobs, &worker), 0);
    while (!worker.started) std::this_thread::yield();
    std::this_thread::sleep_for(pair.next_delay());
    inside_a_job += worker.in_call;
    ASSERT_EQ(::pthread_cancel(thread), 0);
    void* result = nullptr;
    ASSERT_EQ(::pthread_join(thread, &result), 0);
    EXPECT_NE(result, &worker) << "the thread ran all its jobs: the cancel was lost";
    EXPECT_EQ(worker.failures, 0);
    EXPECT_EQ(worker.type_changes, 0) << "a call left the thread's cancel type changed";
    const Bytes output = read_file("kolmu.bmp");
    EXPECT_TRUE(output == pair.mixes[mine] || output == pair.mixes[1 - mine])
        << "kolmu.bmp is neither mix whole: " << output.size() << " bytes after "
        << worker.calls << " calls";
    EXPECT_EQ(dir.others({"a.bmp", "b.bmp", "kolmu.bmp"}), std::vector<std::string>{});
  }
  EXPECT_EQ(call(pair.jobs[0]), "OK: .");
  EXPECT_EQ(read_file("kolmu.bmp"), pair.mixes[0]);
  std::cout << "cancelled " << trials << " asynchronous threads, " << inside_a_job
            << " inside a job (job " << pair.job_time.count() << " us, seed " << pair.seed << ")\n";
  EXPECT_GT(inside_a_job, 0) << "no cancellation landed inside a job";
}

// Every state and type a caller may hold comes back as it was: the call
// neither turns cancellation on or off nor leaves the type deferred.
struct CancelSetting {
  const char* name;
  int state;
  int type;
};

void PrintTo(const CancelSetting& c, std::ostream* os) { *os << c.name; }

const CancelSetting cancel_settings[] = {
    {"enabled_deferred", PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_DEFERRED},
    {"enabled_asynchronous", PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_ASYNCHRONOUS},
    {"disabled_deferred", PTHREAD_CANCEL_DISABLE, PTHREAD_CANCEL_DEFERRED},
    {"disabled_asynchronous", PTHREAD_CANCEL_DISABLE, PTHREAD_CANCEL_ASYNCHRONOUS},
};

class CancellationSetting : public testing::TestWithParam<CancelSetting> {};

struct SettingRun {
  kolmu_function kolmu = nullptr;
  CancelSetting want{};
  int state_after = -1;
  int type_after = -1;
  std::string text;
};

// On a thread of its own: an asynchronous type on the test's main thread
// would outlast the test. Nothing cancels this thread.
void* run_with_setting(void* argument) {
  SettingRun& run = *static_cast<SettingRun*>(argument);
  int ignored = 0;
  ::pthread_setcancelstate(run.want.state, &ignored);
  ::pthread_setcanceltype(run.want.type, &ignored);
  run.text = call_checked(run.kolmu, "a.bmp b.bmp 50");
  ::pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &run.type_after);
  ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &run.state_after);
  return nullptr;
}

TEST_P(CancellationSetting, ComesBackAsItWas) {
  const CancelSetting& c = GetParam();
  ScratchDir dir("cancelsetting");
  write_file("a.bmp", make_bmp(7, 5, 24, 1));
  write_file("b.bmp", make_bmp(7, 5, 24, 2));
  SettingRun run;
  run.kolmu = load_kolmu();
  ASSERT_NE(run.kolmu, nullptr);
  run.want = c;
  pthread_t thread{};
  ASSERT_EQ(::pthread_create(&thread, nullptr, run_with_setting, &run), 0);
  ASSERT_EQ(::pthread_join(thread, nullptr), 0);
  EXPECT_EQ(run.text, "OK: .");
  EXPECT_EQ(run.state_after, c.state) << "state: have " << run.state_after << ", want " << c.state;
  EXPECT_EQ(run.type_after, c.type) << "type: have " << run.type_after << ", want " << c.type;
}

INSTANTIATE_TEST_SUITE_P(Cases, CancellationSetting, testing::ValuesIn(cancel_settings), case_name);

}  // namespace
}  // namespace kolmu_impl::test

#pragma once

// What the tests of host threads cancelled mid-job share: a pair big enough
// for a job of many reads, its two jobs and their mixes, and delays drawn
// over about three jobs' time from a seed the trace names, so that most
// cancels land inside a job. POSIX only.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "bmp_writer.h"
#include "library.h"
#include "rules.h"
#include "scratch_dir.h"

namespace kolmu_impl::test {

class CancelTrials {
 public:
  // Lays the pair out in the current directory.
  CancelTrials() {
    const Bytes a = make_bmp(1001, 700, 24, 1);  // 2.1 MB
    const Bytes b = make_bmp(1001, 700, 24, 2);
    write_file("a.bmp", a);
    write_file("b.bmp", b);
    mixes[0] = expected_mix(a, b, 30, 24);
    mixes[1] = expected_mix(a, b, 70, 24);
  }

  // Runs jobs[which] once and takes its time as the scale of the delays;
  // returns its answer.
  std::string time_job(int which) {
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = call(jobs[which]);
    job_time = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    return answer;
  }
  std::chrono::microseconds next_delay() {
    return std::chrono::microseconds(std::uniform_int_distribution<long>(0, 3 * job_time.count() + 100)(random));
  }
  std::string trace(int trial) const {
    return "trial " + std::to_string(trial) + ", seed " + std::to_string(seed);
  }

  const char* const jobs[2] = {"a.bmp b.bmp 30", "a.bmp b.bmp 70"};
  Bytes mixes[2];
  const kolmu_function kolmu = load_kolmu();
  std::chrono::microseconds job_time{0};
  const unsigned seed = std::random_device{}();

 private:
  std::mt19937 random{seed};
};

}  // namespace kolmu_impl::test

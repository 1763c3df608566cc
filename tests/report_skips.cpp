// Where ctest runs a whole test program as one test (under the emulator),
// a program whose cases skipped ends as one whose cases all passed. This
// prints a line that its SKIP_REGULAR_EXPRESSION matches, and only when no
// case failed, so that a skip is reported as a skip and never hides a
// failure (ctest's skip match wins over the exit code).

#include <gtest/gtest.h>

#include <cstdio>

namespace {

class ReportSkips : public testing::EmptyTestEventListener {
  void OnTestProgramEnd(const testing::UnitTest& unit) override {
    if (unit.Passed() && unit.skipped_test_count() > 0)
      std::printf("kolmu-tests: %d cases skipped, none failed\n", unit.skipped_test_count());
  }
};

const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ReportSkips);
  return true;
}();

}  // namespace

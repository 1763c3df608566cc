#pragma once

// The one job both fault sweeps run in-process, on each platform's seam:
// its files, its answers, and what a fault must leave of them.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bmp_writer.h"
#include "fixtures.h"
#include "rules.h"
#include "scratch_dir.h"
#include "texts.h"
#include "entry/result.h"
#include "entry/run.h"

namespace kolmu_impl::test {

// Long enough for two windows: every read and write of the stream is
// failed in both.
inline const Bytes first = make_bmp(300, 300, 24, 11);
inline const Bytes second = make_bmp(300, 300, 24, 12);
// Another job's temporary file, or one a killed job left: never ours to touch.
inline constexpr char stranger[] = ".kolmu-0123456789abcdef.tmp";
inline const Bytes stranger_bytes = {'s', 't', 'r', 'a', 'n', 'g', 'e', 'r'};
inline constexpr char job[] = "first.bmp second.bmp 30";

// What the job answers with `outcome`.
inline std::string text_of(Outcome outcome) { return text_of(outcome, "first.bmp", "second.bmp"); }

// Runs the job in this directory and returns the text; fails the test if
// anything is written past the text's terminator.
inline std::string run(const char* text) {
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

inline void lay_out(bool with_old_output) {
  write_file("first.bmp", first);
  write_file("second.bmp", second);
  write_file(stranger, stranger_bytes);
  if (with_old_output) write_file("kolmu.bmp", old_output);
}

// The job's files and the stranger: whatever else is there, a job left
// (leftovers, fixtures.h).
inline const std::vector<std::string> job_files = {"first.bmp", "second.bmp", "kolmu.bmp", stranger};

}  // namespace kolmu_impl::test

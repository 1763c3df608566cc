#pragma once

// The result text of each outcome, for tests and fuzzers to compare with.
// tests/result_test.cpp states every text literally, once; everything else
// takes them from here.

#include <string>

#include "entry/result.h"

namespace kolmu_impl::test {

// The text a job answers, the names quoted as the job text had them.
inline std::string text_of(Outcome outcome, const std::string& first, const std::string& second) {
  switch (outcome) {
    case Outcome::ok: return "OK: .";
    case Outcome::bad_parameters: return "ERR: insufficient parameters";
    case Outcome::open_first: return "ERR: unable to open file '" + first + "'...";
    case Outcome::not_bitmap_first: return "ERR: file '" + first + "' is not a Bitmap...";
    case Outcome::open_second: return "ERR: unable to open file '" + second + "'...";
    case Outcome::not_bitmap_second: return "ERR: file '" + second + "' is not a Bitmap...";
    case Outcome::mismatch: return "ERR: Bitmap-dimensions/bitdepth don't match or corrupt files...";
    case Outcome::bad_depth: return "ERR: unsupported bitdepth";
    case Outcome::write_failed: return "ERR: unable to write file 'kolmu.bmp'...";
    case Outcome::count: break;
  }
  return "";
}

}  // namespace kolmu_impl::test

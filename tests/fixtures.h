#pragma once

// The small pair most jobs in the tests mix, the old output they must keep
// when they fail, and what else a job may have left. 7 x 5 at 24 bits: rows
// of 21 bytes, padded to 24.

#include <string>
#include <vector>

#include "bmp_writer.h"
#include "scratch_dir.h"

namespace kolmu_impl::test {

inline const Bytes a24 = make_bmp(7, 5, 24, 1);
inline const Bytes b24 = make_bmp(7, 5, 24, 2);
inline const Bytes old_output = {'o', 'l', 'd', ' ', 'o', 'u', 't', 'p', 'u', 't'};

// Whatever a job left in `dir` beside `kept`: by default the pair and
// kolmu.bmp.
inline std::vector<std::string> leftovers(const ScratchDir& dir,
                                          const std::vector<std::string>& kept = {"a.bmp", "b.bmp",
                                                                                   "kolmu.bmp"}) {
  return dir.others(kept);
}

}  // namespace kolmu_impl::test

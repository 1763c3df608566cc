#pragma once

// The small pair most jobs in the tests mix, and the old output they must
// keep when they fail. 7 x 5 at 24 bits: rows of 21 bytes, padded to 24.

#include "bmp_writer.h"

namespace kolmu_impl::test {

inline const Bytes a24 = make_bmp(7, 5, 24, 1);
inline const Bytes b24 = make_bmp(7, 5, 24, 2);
inline const Bytes old_output = {'o', 'l', 'd', ' ', 'o', 'u', 't', 'p', 'u', 't'};

}  // namespace kolmu_impl::test

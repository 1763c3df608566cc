#pragma once

#include "result.h"

namespace kolmu_impl {

struct BlendRequest;

// Runs one parsed job to its end: loads and checks both files, mixes and
// writes "kolmu.bmp". Every buffer is released before it returns.
Outcome run_job(const BlendRequest& request) noexcept;

// The whole call: parses the job text in `buffer` and replaces it with the
// result text (at most longest_result bytes with the terminator). The
// caller holds the host's thread cancellation off around it (kolmu.cpp).
void answer_job(char* buffer) noexcept;

}  // namespace kolmu_impl

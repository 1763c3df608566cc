#pragma once

// The job fuzzer's own work: growing the two files from the input and
// checking an output against the formula. Built apart, without the
// fuzzer's coverage hooks (fuzz/CMakeLists.txt): these loops run over every
// byte of every job, and instrumented they took more of the fuzzer's time
// than the library did, while their branches tell libFuzzer nothing about
// the library.

#include <cstddef>
#include <cstdint>

#include "fuzz/job_input.h"

namespace kolmu_impl::fuzz {

// One of the two files the input describes, into `out`, whose memory is
// kept from job to job.
void make_file(const JobInput& in, bool second, Bytes& out);

// Both files, as make_file grows them, into memory the caller keeps from
// job to job for these two alone: grown again only when what they are
// grown from has changed since the last call, which most mutations of
// the world, the events or the text leave as it was.
void make_files(const JobInput& in, Bytes& first, Bytes& second);

// True when `output` is `first` with every pixel byte (or 16-bit word's
// fields) past the headers weighed with `second` at `percent`, as
// tests/rules.h spells the formula; no copy of the expected bytes is made.
bool is_mix(const unsigned char* output, std::size_t length, const Bytes& first, const Bytes& second,
            int percent, int depth);

// The region [begin, end) of `output` held against the formula, as is_mix
// does for a whole file; `begin` and `end` count from the file's start.
bool is_mix_region(const unsigned char* output, std::size_t begin, std::size_t end, const unsigned char* first,
                   const unsigned char* second, int percent, int depth);

}  // namespace kolmu_impl::fuzz

#!/usr/bin/env bash
# What the job fuzzer's corpus reaches: builds the job fuzzer with clang's
# source-based coverage (no sanitizers, in build/fuzz-coverage), runs every
# input of CORPUS once (default build/fuzz/corpus/job, what tools/fuzz.sh
# kept), and prints llvm-cov's table of lines and branches for the output
# policy, the POSIX file layer and the kernels.
#   tools/fuzz-coverage.sh [CORPUS]
set -euo pipefail
cd "$(dirname "$0")/.."

corpus=$(realpath "${1:-build/fuzz/corpus/job}")
build=$PWD/build/fuzz-coverage
flags="-fsanitize=fuzzer-no-link -fprofile-instr-generate -fcoverage-mapping"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DKOLMU_TESTS=OFF -DKOLMU_FUZZ=ON -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" --target kolmu_job_fuzzer >/dev/null
rm -f "$build"/job-*.profraw
# One process per input would write one profile each; -runs=0 runs every
# input of the corpus once, in one process.
(cd "$build" && LLVM_PROFILE_FILE="$build/job-%p.profraw" "$build/fuzz/kolmu_job_fuzzer" -runs=0 "$corpus" \
   >"$build/replay.log" 2>&1)
llvm-profdata merge -sparse "$build"/job-*.profraw -o "$build/job.profdata"
llvm-cov report "$build/fuzz/kolmu_job_fuzzer" -instr-profile="$build/job.profdata" \
  -show-branch-summary platform/output.cpp platform/file_linux.cpp blend/blend.cpp blend/blend_x86.cpp

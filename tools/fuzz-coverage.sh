#!/usr/bin/env bash
# What the job fuzzer's corpus reaches: builds the job fuzzer with clang's
# source-based coverage (no sanitizers, in build/fuzz-coverage), runs every
# input of CORPUS once (default build/fuzz/corpus/job, what tools/fuzz.sh
# kept), and prints llvm-cov's table of lines and branches for the output
# policy, the POSIX file layer and the kernels; then, with the corpus split
# by whether the input's world has an old kolmu.bmp (bit 0 of its first
# byte, fuzz/job_input.h), which answers each primitive of the file layer
# gave in each half (tools/primitive_table.py).
#   tools/fuzz-coverage.sh [CORPUS]
set -euo pipefail
cd "$(dirname "$0")/.."

corpus=$(realpath "${1:-build/fuzz/corpus/job}")
build=$PWD/build/fuzz-coverage
flags="-fsanitize=fuzzer-no-link -fprofile-instr-generate -fcoverage-mapping"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DKOLMU_TESTS=OFF -DKOLMU_FUZZ=ON -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" --target kolmu_job_fuzzer >/dev/null
fuzzer=$build/fuzz/kolmu_job_fuzzer

# The two halves; an input shorter than the control block runs no job.
rm -rf "$build/half" "$build"/*.profraw
mkdir -p "$build/half/with-old" "$build/half/without-old"
for input in "$corpus"/*; do
  [ "$(stat -c %s "$input")" -ge 22 ] || continue
  if (( $(od -An -tu1 -N1 "$input") & 1 )); then half=with-old; else half=without-old; fi
  cp "$input" "$build/half/$half/"
done
# One process per input would write one profile each; -runs=0 runs every
# input of a folder once, in one process.
for half in with-old without-old; do
  (cd "$build" && LLVM_PROFILE_FILE="$build/$half-%p.profraw" "$fuzzer" -runs=0 "$build/half/$half" \
     >"$build/replay-$half.log" 2>&1)
  llvm-profdata merge -sparse "$build"/$half-*.profraw -o "$build/$half.profdata"
  llvm-cov export -format=text "$fuzzer" -instr-profile="$build/$half.profdata" \
    "$PWD/platform/file_linux.cpp" >"$build/$half.json"
done
llvm-profdata merge -sparse "$build/with-old.profdata" "$build/without-old.profdata" -o "$build/job.profdata"
echo "corpus $corpus: $(ls "$build/half/with-old" | wc -l) inputs with an old kolmu.bmp, $(ls "$build/half/without-old" | wc -l) without"
llvm-cov report "$fuzzer" -instr-profile="$build/job.profdata" \
  -show-branch-summary platform/output.cpp platform/file_linux.cpp blend/blend.cpp blend/blend_x86.cpp
echo
python3 tools/primitive_table.py platform/file_linux.cpp "$build/with-old.json" "$build/without-old.json"

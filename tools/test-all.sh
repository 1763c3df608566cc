#!/usr/bin/env bash
# Builds kolmu in every configuration it ships and tested in, and runs every
# test suite. Stops at the first failure with a non-zero exit.
set -euo pipefail
cd "$(dirname "$0")/.."

run() {
  echo "==> $*"
  "$@"
}

run cmake --workflow --preset dev --fresh

# Windows: both DLLs cross-built, their tests run under wine, then zipped.
run cmake --workflow --preset windows-x86 --fresh
run cmake --workflow --preset windows-x64 --fresh

# Hostile input, faults and races: the whole suite under the address and
# undefined-behaviour sanitizers, the concurrency test under the thread
# sanitizer, and a short fuzz run of each target (a minute by default;
# README.md gives the command for a long one).
run cmake --workflow --preset asan --fresh
run cmake --workflow --preset tsan --fresh
run tools/fuzz.sh "${KOLMU_FUZZ_SECONDS:-60}"
echo "==> all test suites passed"

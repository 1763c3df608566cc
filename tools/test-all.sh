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
echo "==> all test suites passed"

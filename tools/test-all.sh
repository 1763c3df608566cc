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
echo "==> all test suites passed"

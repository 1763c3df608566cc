#!/usr/bin/env bash
# Fuzzes each target for SECONDS (default 60), starting from its seeds and
# whatever corpus earlier runs kept in build/fuzz/corpus, and prints the
# figures. Stops with a non-zero exit and the reproducing input on a crash.
#   tools/fuzz.sh [SECONDS [TARGET...]]      TARGET: parse, job (default both)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(parse job)
# Absolute: the job fuzzer works in a directory of its own.
build=$PWD/build/fuzz

cmake --workflow --preset fuzz >/dev/null

for target in "${targets[@]}"; do
  case $target in
    parse) max_len=512 ;;
    # A job's files grow from a 13-byte control block (fuzz/job_input.h);
    # the rest is the text and patches.
    job) max_len=1024 ;;
    *) echo "unknown target: $target" >&2; exit 2 ;;
  esac
  corpus=$build/corpus/$target
  artifacts=$build/artifacts/$target
  log=$build/fuzz-$target.log
  mkdir -p "$corpus" "$artifacts"
  cp -n "$build/fuzz/seeds/$target"/* "$corpus"/
  echo "==> fuzzing $target for ${seconds}s"
  # KOLMU_FUZZ_STATS: the job fuzzer counts, at exit, the windows each job
  # wrote and the outcomes reached.
  if ! KOLMU_FUZZ_STATS=1 "$build/fuzz/kolmu_${target}_fuzzer" -max_total_time="$seconds" \
      -dict="$PWD/fuzz/kolmu.dict" -max_len="$max_len" -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "==> $target: crash, input kept in $artifacts" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "==> $target: $runs executions in ${seconds}s, 0 crashes, corpus $(ls "$corpus" | wc -l) inputs"
  sed -n 's/^kolmu-job-stats: /    /p' "$log"
done

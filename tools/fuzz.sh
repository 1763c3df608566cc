#!/usr/bin/env bash
# Fuzzes the targets for SECONDS in all (default 60: the parse fuzzer a
# quarter of it, the job fuzzer the rest), starting from their seeds and
# whatever corpus earlier runs kept in build/fuzz/corpus, and prints the
# figures: executions of all its processes together, executions a second
# per process, crashes, what the job fuzzer reached (one process). Stops
# with a non-zero exit and the reproducing inputs on a crash.
#   tools/fuzz.sh [SECONDS [TARGET...]]      TARGET: parse, job (default both)
#   KOLMU_FUZZ_JOBS=N   N processes per target, sharing the corpus (default 1)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(parse job)
processes=${KOLMU_FUZZ_JOBS:-1}
build=$PWD/build/fuzz

cmake --workflow --preset fuzz >/dev/null

for target in "${targets[@]}"; do
  case $target in
    parse) max_len=512 share=1 ;;
    # A job grows from a 22-byte control block (fuzz/job_input.h); the rest
    # is the text and patches.
    job) max_len=1024 share=3 ;;
    *) echo "unknown target: $target" >&2; exit 2 ;;
  esac
  # Both targets in SECONDS: each its share of four, one target alone all.
  time_for=$seconds
  [ ${#targets[@]} -gt 1 ] && time_for=$((seconds * share / 4))
  [ "$time_for" -gt 0 ] || time_for=1
  corpus=$build/corpus/$target
  artifacts=$build/artifacts/$target
  log=$build/fuzz-$target.log
  mkdir -p "$corpus" "$artifacts"
  # Each seed under the name libFuzzer gives an input, its SHA-1: a seed
  # that changed is a new input, never hidden behind an old file of its name.
  for seed in "$build/fuzz/seeds/$target"/*; do
    cp -n "$seed" "$corpus/$(sha1sum <"$seed" | cut -c1-40)"
  done
  echo "==> fuzzing $target for ${time_for}s in $processes process(es)"
  options=(-max_total_time="$time_for" -dict="$PWD/fuzz/kolmu.dict" -max_len="$max_len"
           -print_final_stats=1 -artifact_prefix="$artifacts/")
  # KOLMU_FUZZ_STATS: the job fuzzer counts, at exit, the windows each job
  # wrote, the outcomes reached, the kernels run and each file system's jobs.
  # A crash leaves its input in the artifacts (crash-, leak-, timeout-,
  # oom-): those written from here on are this run's crashes.
  since=$build/fuzz-$target.started
  touch "$since"
  status=0
  if [ "$processes" -gt 1 ]; then
    rm -f "$build"/fuzz-"$target".worker-*.log
    (cd "$build" && KOLMU_FUZZ_STATS=1 "$build/fuzz/kolmu_${target}_fuzzer" "${options[@]}" \
       -jobs="$processes" -workers="$processes" "$corpus" >"$log" 2>&1) || status=$?
    # libFuzzer writes each worker's output to fuzz-N.log in its directory.
    for n in $(seq 0 $((processes - 1))); do
      [ -f "$build/fuzz-$n.log" ] && mv "$build/fuzz-$n.log" "$build/fuzz-$target.worker-$n.log"
    done
    logs=("$build"/fuzz-"$target".worker-*.log)
  else
    KOLMU_FUZZ_STATS=1 "$build/fuzz/kolmu_${target}_fuzzer" "${options[@]}" "$corpus" >"$log" 2>&1 || status=$?
    logs=("$log")
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "${logs[@]}" | awk '{s += $1} END {print s + 0}')
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "${logs[@]}" | awk '{s += $1; n++} END {printf "%d", n ? s / n : 0}')
  crashes=$(find "$artifacts" -type f -newer "$since" \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
              -o -name 'oom-*' \) | wc -l)
  # A process that failed, or a report (the sanitizers write "==N==ERROR",
  # libFuzzer "==N== ERROR"), with no input kept is still a crash.
  if [ "$crashes" -eq 0 ] && { [ "$status" -ne 0 ] || grep -qs '^==[0-9]*== *ERROR\|^invariant broken' "${logs[@]}"; }; then
    crashes=1
  fi
  echo "==> $target: $runs executions in ${time_for}s in $processes process(es), $rate a second per process," \
       "$crashes crashes, corpus $(ls "$corpus" | wc -l) inputs"
  if [ "$crashes" -ne 0 ]; then
    tail -n 40 "${logs[@]}"
    echo "==> $target: $crashes crashes, inputs kept in $artifacts" >&2
    exit 1
  fi
  [ "$processes" -gt 1 ] || sed -n 's/^kolmu-job-stats: /    /p' "$log"
done

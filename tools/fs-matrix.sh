#!/usr/bin/env bash
# Runs the file-system matrix and the degraded environments (kolmu_fs_tests)
# through ctest, in parallel, and prints them as tables: a row for each
# case, a column for each file system, "pass", "FAIL", "skip", or "-" where
# the file system cannot carry the case. Run as root, after a build:
#   tools/fs-matrix.sh [BUILD_DIR]    (default build/dev)
# Exits non-zero when any case failed or was skipped.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
ctest --test-dir "$build" -R '^[a-z0-9]+/Output\.Holds/|^Degraded[/.]|^Seam\.CopyBackWithANamed' \
  -j "$(nproc)" >"$log" 2>&1
status=$?
# Lines such as "  12/130 Test #5: ext4/Output.Holds/first_output  # ... Passed  0.1 sec",
# put in the order the tests are defined (their numbers), not finished.
grep -E 'Test +#[0-9]+: ' "$log" | sed 's/.*Test *#\([0-9]*\):/\1 &/' | sort -n | cut -d' ' -f2- |
awk -v fs_list="ext2 ext3 ext4 xfs btrfs tmpfs overlay exfat fat ntfs bindfs sshfs" \
    -v case_list="first_output replacement in_place in_place_full_disk copy_back reader_open input_named_kolmu mode_kept killed_replacing killed_first_output" '
  BEGIN {
    nfs = split(fs_list, fs_order, " "); for (i = 1; i <= nfs; i++) seen_fs[fs_order[i]] = 1
    ncase = split(case_list, case_order, " "); for (i = 1; i <= ncase; i++) seen_case[case_order[i]] = 1
  }
  /Test +#[0-9]+: / {
    name = $0; sub(/.*Test +#[0-9]+: /, "", name); sub(/ .*/, "", name)
    result = "FAIL"
    if ($0 ~ / Passed /) result = "pass"
    else if ($0 ~ /Skipped/) result = "skip"
    n = split(name, part, "/")
    if (part[2] == "Output.Holds") { fs = part[1]; kase = part[3] }
    else {
      if (n == 1) kase = name
      else { suite = part[2]; sub(/\..*/, "", suite); kase = suite "/" part[3] }
      degraded_order[++ndegraded] = kase; degraded[kase] = result
      next
    }
    if (!(fs in seen_fs)) { seen_fs[fs] = 1; fs_order[++nfs] = fs }
    if (!(kase in seen_case)) { seen_case[kase] = 1; case_order[++ncase] = kase }
    cell[kase, fs] = result
  }
  END {
    printf "| case |"; for (i = 1; i <= nfs; i++) printf " %s |", fs_order[i]; print ""
    printf "|---|"; for (i = 1; i <= nfs; i++) printf "---|"; print ""
    for (j = 1; j <= ncase; j++) {
      k = case_order[j]
      printf "| %s |", k
      for (i = 1; i <= nfs; i++) printf " %s |", ((k, fs_order[i]) in cell) ? cell[k, fs_order[i]] : "-"
      print ""
    }
    if (ndegraded) {
      print ""; print "| degraded environment | result |"; print "|---|---|"
      for (j = 1; j <= ndegraded; j++) printf "| %s | %s |\n", degraded_order[j], degraded[degraded_order[j]]
    }
  }'
grep -E '^Total Test time' "$log"
if grep -q 'Skipped' "$log"; then status=1; fi
exit $status

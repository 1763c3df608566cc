#!/usr/bin/env bash
# Builds kolmu in every configuration it ships and tested in, and runs every
# test suite. Stops at the first failure with a non-zero exit.
#
# First it checks for every tool the runs need. Run as root, it installs the
# missing ones with tools/install-deps.sh (Debian); run as another user, it
# stops at once, naming them and the command that installs them.
#   KOLMU_FUZZ_SECONDS   how long each fuzz target runs (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

run() {
  echo "==> $*"
  "$@"
}

missing=()
need() {
  local what=$1
  shift
  "$@" >/dev/null 2>&1 || missing+=("$what")
}
# An executable on PATH (bash's command -v also names a file it cannot run).
tool() {
  local path
  path=$(command -v "$1") && [ -x "$path" ]
}
cmake_is_recent() {
  local version
  version=$(cmake --version | sed -n '1s/^cmake version \([0-9]*\.[0-9]*\).*/\1/p')
  [ -n "$version" ] && printf '3.25\n%s\n' "$version" | sort -V -C
}
fuzzer_runtime() {
  [ -f "$(clang++ -print-resource-dir)/lib/linux/libclang_rt.fuzzer-x86_64.a" ]
}
gtest_installed() {
  [ -f /usr/include/gtest/gtest.h ] && compgen -G "/usr/lib/*/cmake/GTest/GTestConfig.cmake"
}
benchmark_installed() {
  compgen -G "/usr/lib/*/cmake/benchmark/benchmarkConfig.cmake"
}
check_tools() {
  missing=()
  need "cmake (3.25 or later)" cmake_is_recent
  need ninja tool ninja
  need g++ tool g++
  # The Linux builds link the installed GoogleTest; the cross builds compile
  # it from the sources the distribution ships.
  need "GoogleTest (headers and libraries)" gtest_installed
  need "GoogleTest sources" test -f /usr/src/googletest/CMakeLists.txt
  # The bench preset's microbenchmarks; the consumer test's pkg-config route.
  need "Google Benchmark (libbenchmark-dev)" benchmark_installed
  need pkg-config tool pkg-config
  need gcc tool gcc
  # Both thread models of the mingw-w64 compilers: cmake/mingw.cmake picks one.
  local triple model
  for triple in i686-w64-mingw32 x86_64-w64-mingw32; do
    for model in posix win32; do
      need "$triple-g++-$model" tool "$triple-g++-$model"
    done
    need "$triple-windres" tool "$triple-windres"
    need "$triple-objdump" tool "$triple-objdump"
  done
  need wine tool wine
  need wineserver tool wineserver
  need "wine64 (64-bit loader)" test -x /usr/lib/wine/wine64
  need "wine32 (32-bit loader)" test -x /usr/lib/wine/wine
  need flock tool flock
  # The safety tests' file systems: a small ext4 image, the append-only and
  # immutable flags, mounts in a namespace of their own.
  need "mkfs.ext4 (e2fsprogs)" tool mkfs.ext4
  need "chattr (e2fsprogs)" tool chattr
  need "unshare (util-linux)" tool unshare
  need mount tool mount
  # The file-system matrix: each file system's mkfs and FUSE daemon, and
  # the loopback sshd that sshfs mounts from.
  need "mkfs.xfs (xfsprogs)" tool mkfs.xfs
  need "mkfs.btrfs (btrfs-progs)" tool mkfs.btrfs
  need "mkfs.exfat (exfatprogs)" tool mkfs.exfat
  need "mount.exfat-fuse (exfat-fuse)" tool mount.exfat-fuse
  need "mkfs.fat (dosfstools)" tool mkfs.fat
  need "fusefat (fusefat)" tool fusefat
  need "ntfs-3g (ntfs-3g)" tool ntfs-3g
  need "mkfs.ntfs (ntfs-3g)" tool mkfs.ntfs
  need "bindfs (bindfs)" tool bindfs
  need "sshfs (sshfs)" tool sshfs
  need "sshd (openssh-server)" test -x /usr/sbin/sshd
  need "ssh-keygen (openssh-client)" tool ssh-keygen
  need "setfacl (acl)" tool setfacl
  need clang++ tool clang++
  need "libFuzzer runtime (clang)" fuzzer_runtime
}

check_tools
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    {
      echo "tools/test-all.sh: missing:"
      printf '  %s\n' "${missing[@]}"
      echo "Install them as root (on Debian) with:"
      echo "  tools/install-deps.sh"
    } >&2
    exit 1
  fi
  echo "==> missing: ${missing[*]}"
  run tools/install-deps.sh
  check_tools
  if [ ${#missing[@]} -gt 0 ]; then
    echo "tools/test-all.sh: still missing after tools/install-deps.sh: ${missing[*]}" >&2
    exit 1
  fi
fi

# ctest counts a skipped test apart from a failed one, and a skip here
# means a case tested nothing. This runs as root with every tool, so every
# precondition a test can need is met, and a skip is a failure, save the
# vector kernels of a CPU without AVX2 or AVX-512BW (under wine, their whole
# program).
lacking=()
grep -qw avx2 /proc/cpuinfo || lacking+=(avx2)
{ grep -qw avx512f /proc/cpuinfo && grep -qw avx512bw /proc/cpuinfo; } || lacking+=(avx512)
expected_skips='^$'
for kernel in "${lacking[@]}"; do
  expected_skips+="|^Kernels/EveryKernel\\.[A-Za-z]+/$kernel( |\$)|^kolmu_unit_tests\$"
done
workflow() {
  local preset=$1 log skipped
  mkdir -p build
  log=build/test-all-$preset.log
  echo "==> cmake --workflow --preset $preset --fresh"
  cmake --workflow --preset "$preset" --fresh 2>&1 | tee "$log"
  skipped=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$log" | grep -Ev "$expected_skips" || true)
  if [ -n "$skipped" ]; then
    echo "tools/test-all.sh: $preset: tests skipped that should have run here:" >&2
    printf '  %s\n' "$skipped" >&2
    echo "(their reasons are in the GoogleTest output above, and in $log)" >&2
    exit 1
  fi
}

workflow dev
# What ships for Linux: the optimised build and its archive.
workflow release

# The benchmarks build and run: each once, briefly, as a smoke test. Their
# figures are printed for reading; nothing here judges a speed. README.md
# gives the commands for the full runs.
run cmake --workflow --preset bench --fresh
run build/bench/bench/kolmu-blend-bench --benchmark_min_time=0.01
run python3 bench/job_bench.py --build build/bench --runs 1 --warmup 0 --rss-runs 1 \
  --loop-bytes $((16 << 20)) --max-jobs 20

# Windows: both DLLs cross-built, their tests run under wine, then zipped.
workflow windows-x86
workflow windows-x64
# The Windows bound and job loop those builds made, against each DLL under
# wine, once each, as the Linux benchmarks above.
run python3 bench/job_bench.py --only wine --runs 1 --warmup 0 --loop-bytes $((16 << 20)) --max-jobs 20
# And the heap benchmark of each bitness, a few rounds through a 1 MiB file.
head -c $((1 << 20)) /dev/zero >build/heap-bench.bin
for preset in windows-x86 windows-x64; do
  run cmake/wine-run.sh "$PWD/build/wineprefix" "build/$preset/bin/kolmu-heap-bench.exe" build/heap-bench.bin 20
done
rm -f build/heap-bench.bin

# Hostile input, faults and races: the whole suite under the address and
# undefined-behaviour sanitizers, the concurrency test under the thread
# sanitizer, and a short fuzz run of each target (a minute by default;
# README.md gives the command for a long one).
workflow asan
workflow tsan
run tools/fuzz.sh "${KOLMU_FUZZ_SECONDS:-60}"
echo "==> all test suites passed"

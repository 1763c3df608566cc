#!/bin/sh
# Runs a Windows program of the cross builds under wine, as CTest's emulator:
#   wine-run.sh PREFIX PROGRAM.exe [ARGUMENTS...]
# Both Windows presets share one prefix: a 64-bit prefix runs the 32-bit
# programs too. Wine is kept quiet and from installing anything, so that a
# test run never asks a question.
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if ! command -v wine >/dev/null 2>&1; then
  echo "wine-run.sh: wine is not installed (tools/install-deps.sh installs it)" >&2
  exit 1
fi
# The first run creates the prefix; parallel tests, and the two presets
# building at the same time, must not race on that.
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
      log="$prefix.log"
      if ! WINEARCH=win64 wineboot --init >"$log" 2>&1 || ! wineserver --wait >>"$log" 2>&1 ||
          [ ! -f "$prefix/system.reg" ]; then
        echo "wine-run.sh: cannot make the wine prefix $prefix; wine said:" >&2
        cat "$log" >&2
        exit 1
      fi
    fi
  ) 9>"$prefix.lock"
fi
exec wine "$@"

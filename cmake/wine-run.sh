#!/bin/sh
# Runs a Windows program of the cross builds under wine, as CTest's emulator:
#   wine-run.sh PREFIX PROGRAM.exe [ARGUMENTS...]
# The prefix belongs to the build tree, and wine is kept quiet and from
# installing anything, so that a test run never asks a question.
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# The first run creates the prefix; parallel tests must not race on that.
if [ ! -f "$prefix/system.reg" ]; then
  (
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
      wineboot --init >/dev/null 2>&1 || true
      wineserver --wait
    fi
  ) 9>"$prefix.lock"
fi
exec wine "$@"

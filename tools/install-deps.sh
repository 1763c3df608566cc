#!/usr/bin/env bash
# Installs what building and testing kolmu needs on a Debian machine (run as
# root). Safe to run again: apt-get skips what is already there.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends \
  cmake ninja-build g++ googletest libgtest-dev libbenchmark-dev python3
# clang and its sanitizer runtimes, libFuzzer's among them, for the fuzz preset.
apt-get install -y -q --no-install-recommends clang libclang-rt-14-dev

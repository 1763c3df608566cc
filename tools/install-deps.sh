#!/usr/bin/env bash
# Installs what building and testing kolmu needs on a Debian machine (run as
# root). Safe to run again: apt-get skips what is already there.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends \
  cmake ninja-build g++ googletest libgtest-dev libbenchmark-dev python3

# Windows: the mingw-w64 cross compilers, and wine to run the tests of the
# 32-bit and 64-bit DLLs (the 32-bit wine needs the i386 architecture).
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update -q
apt-get install -y -q --no-install-recommends \
  mingw-w64 wine wine64 wine32:i386
# clang and its sanitizer runtimes, libFuzzer's among them, for the fuzz preset.
apt-get install -y -q --no-install-recommends clang libclang-rt-14-dev

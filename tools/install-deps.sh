#!/usr/bin/env bash
# Installs what building and testing kolmu needs on a Debian machine; run as
# root. tools/test-all.sh runs it by itself when something is missing. Safe to
# run again: apt-get skips what is already there.
set -euo pipefail

if [ "$(id -u)" != 0 ]; then
  echo "tools/install-deps.sh: run this as root (it installs Debian packages)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# Wait for another package manager run rather than fail at once.
apt_get() { apt-get -o DPkg::Lock::Timeout=600 "$@"; }

# The 32-bit wine needs the i386 architecture; add it before the one update.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt_get update -q
apt_get install -y -q --no-install-recommends \
  cmake ninja-build gcc g++ googletest libgtest-dev libbenchmark-dev python3 pkgconf
# Windows: the mingw-w64 cross compilers (both thread models), and wine to
# run the tests of the 32-bit and 64-bit DLLs.
apt_get install -y -q --no-install-recommends \
  mingw-w64 g++-mingw-w64-i686-posix g++-mingw-w64-i686-win32 \
  g++-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-win32 \
  wine wine64 wine32:i386
# mkfs.ext4 and chattr, for the tests that fill a small file system of their
# own and lock folders; unshare and mount, for the bind-mount cases.
apt_get install -y -q --no-install-recommends e2fsprogs util-linux mount
# The file-system matrix (kolmu_fs_tests): every file system it mounts, the
# FUSE ones with their daemons, sshd and sshfs for the loopback sshfs, and
# setfacl for the folder default ACL.
apt_get install -y -q --no-install-recommends \
  xfsprogs btrfs-progs exfatprogs exfat-fuse dosfstools fusefat ntfs-3g bindfs \
  fuse3 sshfs openssh-server openssh-client acl
# clang and its sanitizer runtimes, libFuzzer's among them, for the fuzz preset.
apt_get install -y -q --no-install-recommends clang libclang-rt-14-dev

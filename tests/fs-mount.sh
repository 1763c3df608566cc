#!/bin/sh
# Makes a file system of KIND (exfat or ntfs) in an image of its own, mounts
# it, and runs COMMAND with KOLMU_FS_FOLDER naming the mount (and
# KOLMU_FS_KIND its kind): for the Windows tests under wine. The mount is
# made in the machine's own mount namespace, not one of the test's: wine's
# server opens the files, and a server that another test started would not
# see a mount made in a namespace of this one's. It is unmounted and its
# folder removed when COMMAND ends, or when this script is stopped. As root.
#   fs-mount.sh KIND COMMAND [ARGUMENTS...]
set -u
kind=$1
shift
# ctest takes this line as a skip (SKIP_REGULAR_EXPRESSION), and
# tools/test-all.sh fails on one.
skip() {
  echo "fs-mount.sh: cannot mount $kind here: $*"
  echo "kolmu-tests: 1 cases skipped, none failed"
  exit 0
}
[ "$(id -u)" = 0 ] || skip "needs root"
base=$(mktemp -d "${TMPDIR:-/tmp}/kolmu-fs-$kind-XXXXXX") || skip "no temporary folder"
mnt=$base/mnt
cleanup() {
  if mountpoint -q "$mnt"; then
    umount "$mnt" 2>/dev/null || umount -l "$mnt"
  fi
  mountpoint -q "$mnt" || rm -rf "$base"
}
trap cleanup EXIT
trap 'exit 129' HUP INT TERM
mkdir "$mnt" && truncate -s 64M "$base/image" || skip "cannot make the image"
case $kind in
  # exfat-fuse takes a block device: mount sets up a loop device, and
  # frees it with the mount.
  exfat) mkfs.exfat "$base/image" >"$base/log" 2>&1 &&
           mount -t exfat-fuse -o loop "$base/image" "$mnt" >>"$base/log" 2>&1 ;;
  ntfs) mkfs.ntfs -q -F -f "$base/image" >"$base/log" 2>&1 &&
          ntfs-3g "$base/image" "$mnt" >>"$base/log" 2>&1 ;;
  *) echo "fs-mount.sh: no such kind: $kind" >&2; exit 2 ;;
esac || skip "$(cat "$base/log")"
KOLMU_FS_FOLDER=$mnt KOLMU_FS_KIND=$kind "$@"
status=$?
exit $status

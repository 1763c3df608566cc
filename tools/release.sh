#!/usr/bin/env bash
# Makes the three release archives in build/archives, with SHA256SUMS beside
# them:
#   kolmu-VERSION-linux-x86_64.tar.gz   (release workflow)
#   kolmu-VERSION-windows-x86.zip       (windows-x86 workflow: built, tested under wine, zipped)
#   kolmu-VERSION-windows-x64.zip       (windows-x64 workflow)
# Archive entries take the time of the last commit, or SOURCE_DATE_EPOCH when
# it is set, so that the same sources give the same archives.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 0)
fi
export SOURCE_DATE_EPOCH

out=build/archives
rm -rf "$out"
mkdir -p "$out"
for preset in release windows-x86 windows-x64; do
  echo "==> cmake --workflow --preset $preset --fresh"
  cmake --workflow --preset "$preset" --fresh
  # The archive this build's package step has just made, named in its
  # CPack configuration.
  name=$(sed -n 's/^set(CPACK_PACKAGE_FILE_NAME "\(.*\)")$/\1/p' "build/$preset/CPackConfig.cmake")
  case $preset in
    release) archive=$name.tar.gz ;;
    *) archive=$name.zip ;;
  esac
  cp "build/$preset/$archive" "$out/"
done
(cd "$out" && sha256sum -- *.tar.gz *.zip >SHA256SUMS)
echo "==> $out:"
cat "$out/SHA256SUMS"

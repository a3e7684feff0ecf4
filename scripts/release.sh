#!/usr/bin/env bash
# Makes the release files in dist/: the Windows zip (the exe, the players'
# README and the preview page), the Linux tarball (the native tool, its own
# players' README and the preview page) and SHA256SUMS for both, from
# builds of their own (build/dist-windows, build/dist-linux) without tests.
# What goes into each archive is what the build installs (the install rules in
# CMakeLists.txt); scripts/archive.sh packs it so that two builds of the same
# commit give the same bytes. Every time in the archives is the commit's time
# (SOURCE_DATE_EPOCH instead, when set).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if ! SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null); then
    echo "release.sh: not a git checkout: set SOURCE_DATE_EPOCH to the commit's time" >&2
    exit 1
  fi
fi
export SOURCE_DATE_EPOCH
rm -rf dist
mkdir dist
echo "==== preview page ===="
preview/build.sh
for preset in dist-windows dist-linux; do
  echo "==== $preset ===="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  build="build/$preset"
  rm -rf "$build/staged"
  cmake --install "$build" --prefix "$PWD/$build/staged" >/dev/null
  cp build/preview/qel-probe-formations-preview.html "$build/staged/"
  name=$(sed -n 's/^set(CPACK_PACKAGE_FILE_NAME "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
  case "$preset" in
    dist-windows) archive="dist/$name.zip" ;;
    *) archive="dist/$name.tar.gz" ;;
  esac
  scripts/archive.sh "$archive" "$SOURCE_DATE_EPOCH" "$build"/staged/*
done
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' build/dist-windows/CPackConfig.cmake)
scripts/check-exe.sh build/dist-windows/qel-probe-formations.exe "$version"
cd dist
sha256sum -- qel-probe-formations-* >SHA256SUMS
sha256sum -c SHA256SUMS

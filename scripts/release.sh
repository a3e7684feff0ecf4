#!/usr/bin/env bash
# Makes the release files in dist/: the Windows zip (the exe and the players'
# README), the Linux tarball (the native tool) and SHA256SUMS for both, from
# builds of their own (build/dist-windows, build/dist-linux) without tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
rm -rf dist
mkdir dist
for preset in dist-windows dist-linux; do
  echo "==== $preset ===="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  build="build/$preset"
  rm -rf "$build/packages"
  cpack --config "$build/CPackConfig.cmake" -B "$PWD/$build/packages" >/dev/null
  cp "$build"/packages/qel-probe-formations-* dist/
done
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' build/dist-windows/CPackConfig.cmake)
scripts/check-exe.sh build/dist-windows/qel-probe-formations.exe "$version"
cd dist
sha256sum -- qel-probe-formations-* >SHA256SUMS
sha256sum -c SHA256SUMS

#!/usr/bin/env bash
# Builds the shipped Windows exe twice, from two copies of this source tree in
# folders of different names (so the source and build folders differ), and
# fails unless the two exes are byte for byte the same. Prints both hashes.
set -euo pipefail
cd "$(dirname "$0")/.."
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qpf-reproducible.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
exes=()
for copy in a "second copy"; do
  mkdir "$scratch/$copy"
  tar --exclude=./build --exclude=./dist --exclude=./.git --exclude=./.cache -cf - . |
    tar -C "$scratch/$copy" -xf -
  (cd "$scratch/$copy" && cmake --preset dist-windows >/dev/null &&
    cmake --build --preset dist-windows >/dev/null)
  exes+=("$scratch/$copy/build/dist-windows/qel-probe-formations.exe")
done
sha256sum "${exes[@]}" | sed "s|$scratch/||"
if ! cmp "${exes[@]}"; then
  echo "The Windows exe differs between two builds of the same sources." >&2
  exit 1
fi
echo "Reproducible: the two builds are identical."

#!/usr/bin/env bash
# Makes the release files twice (scripts/release.sh), from two copies of this
# source tree in folders of different names (so the source and build folders
# differ) and in two time zones, and fails unless the shipped Windows exe, the
# Linux tool, the preview page and both archives are byte for byte the same.
# Prints the hashes of the first copy's.
set -euo pipefail
cd "$(dirname "$0")/.."
# The copies carry no git history: both take the time of this checkout's
# commit, as a release of it would.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 0)
fi
export SOURCE_DATE_EPOCH
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qpf-reproducible.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# Each copy is made in a time zone of its own, far west and far east of UTC
# (POSIX TZ strings, which need no time zone files): neither the release
# script nor what it makes may depend on the zone.
copies=(a "second copy")
zones=(YST12 XST-14)
for i in "${!copies[@]}"; do
  copy=${copies[$i]}
  mkdir "$scratch/$copy"
  tar --exclude=./build --exclude=./dist --exclude=./.git --exclude=./.cache -cf - . |
    tar -C "$scratch/$copy" -xf -
  (cd "$scratch/$copy" && TZ=${zones[$i]} scripts/release.sh >/dev/null)
done
shipped=(build/dist-windows/qel-probe-formations.exe build/dist-linux/qel-probe-formations
  build/preview/qel-probe-formations-preview.html)
for file in "$scratch/a"/dist/qel-probe-formations-*; do
  shipped+=("dist/$(basename "$file")")
done
(cd "$scratch/a" && sha256sum "${shipped[@]}")
differ=0
for file in "${shipped[@]}"; do
  if ! cmp "$scratch/a/$file" "$scratch/second copy/$file"; then
    echo "$file differs between two builds of the same sources." >&2
    differ=1
  fi
done
[ "$differ" -eq 0 ] || exit 1
echo "Reproducible: the exe, the Linux tool, the preview page and both archives are identical."

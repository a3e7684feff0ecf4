#!/usr/bin/env bash
# Installs what is missing, builds the tool and runs its main job on the
# bundled example: the embedded formations go into a copy of
# examples/settings_Default (the committed files are never touched), then the
# copy is listed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target qel-probe-formations
tool=build/release/qel-probe-formations
work=build/example
rm -rf "$work"
mkdir -p "$work"
cp -r examples/settings_Default "$work/"
first=$(find "$work/settings_Default" -name 'core_user_*.dat' | sort | head -n 1)

run() {
  echo
  echo "\$ qel-probe-formations $*"
  "$tool" "$@"
}
run accounts "$work/settings_Default"
run list "$first"
run install "$work/settings_Default"
run list "$first"
run accounts "$work/settings_Default"

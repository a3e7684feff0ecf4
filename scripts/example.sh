#!/usr/bin/env bash
# Installs what the native tool needs (only that), builds the tool as the
# Linux archive ships it and runs its main job on the bundled example: the
# embedded formations go into a copy of examples/settings_Default (the
# committed files are never touched), then the copy is listed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --native
cmake --preset dist-linux >/dev/null
cmake --build --preset dist-linux
tool=build/dist-linux/qel-probe-formations
work=build/example
rm -rf "$work"
mkdir -p "$work"
cp -r examples/settings_Default "$work/"
accounts=("$work"/settings_Default/core_user_*.dat)
first=${accounts[0]}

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

#!/usr/bin/env bash
# The Windows tool under Wine (as root, where root runs it), with what a
# folder's owner could plant at a package path: export through a Unix link
# replaces the link by the new package and leaves the file behind it as it
# was, a link to a missing file creates nothing where it points, and a FIFO
# at the path (given by Wine as a plain file) is refused without waiting,
# whether it is the package to write or the package to read. Windows build
# only.
# Usage: wine_package_links_test.sh TOOL.exe [EMULATOR...]   (the emulator is not used)
set -euo pipefail
[ "${QPF_WINDOWS:-0}" = 1 ] || { echo "Windows build only"; exit 77; }
source "$(dirname "$0")/lib.sh" "$1"
wine_prefix
wine_drive d "$work/d"
# A run that waited on a FIFO fails its row instead of holding the test.
emulator=(timeout 120 "${emulator[@]}")
outside="$work/outside"
not_regular() { printf '%s D:\\p.json: not a regular file' "$1"; }
framed() { printf '\nERROR: %s\n.' "$1"; }  # the dot keeps the final newline through $(...)

# Each row: name | what stands at D:\p.json | status | error of the export
rows=(
  "a link to a file outside the drives|ln -s $outside/system.ini $work/d/p.json|0|"
  "a link to a missing file outside the drives|ln -s $outside/new.ini $work/d/p.json|0|"
  "a FIFO|mkfifo $work/d/p.json|1|$(not_regular write)"
)
for row in "${rows[@]}"; do
  IFS='|' read -r what plant expected_status expected_err <<<"$row"
  name="export to $what"
  rm -rf "$work/d" "$outside"
  mkdir -p "$work/d" "$outside"
  printf 'a file outside the drives' >"$outside/system.ini"
  cp "$sample" "$work/d/core_user_1.dat"
  $plant
  wine_run export 'D:\core_user_1.dat' 'D:\p.json'
  [ "$status" = "$expected_status" ] || fail "$name: status $status, expected $expected_status"
  if [ "$expected_status" = 0 ]; then
    [ -f "$work/d/p.json" ] && [ ! -L "$work/d/p.json" ] || fail "$name: no new package at the path"
    grep -q '"vorn-probe-formations"' "$work/d/p.json" || fail "$name: the package is not the export"
  else
    [ "$err." = "$(framed "$expected_err")" ] || fail "$name: stderr: $err"
    [ -p "$work/d/p.json" ] || fail "$name: the FIFO was replaced"
  fi
  printf 'a file outside the drives' | cmp -s - "$outside/system.ini" || fail "$name: the file behind the link was written"
  [ "$(ls -A "$outside")" = system.ini ] || fail "$name: a file was created outside the drives"
  [ -z "$(find "$work/d" -name '.p.json*')" ] || fail "$name: a new file was left behind"
done

# The package to read is a FIFO: refused at once, nothing is changed.
rm -rf "$work/d"
mkdir -p "$work/d"
cp "$sample" "$work/d/core_user_1.dat"
mkfifo "$work/d/p.json"
wine_run apply 'D:\p.json' 'D:\core_user_1.dat'
expect "apply with a FIFO" 1 "$prompt" $'\nERROR: '"$(not_regular read)"$'\n'
cmp -s "$sample" "$work/d/core_user_1.dat" || fail "apply with a FIFO: the account file was written"
finish

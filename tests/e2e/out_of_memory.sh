#!/usr/bin/env bash
# The real binary running out of memory under a limit on its address space
# (ulimit -v): the failure is reported like any other ("out of memory" in the
# error frame, the closing prompt, status 1) and no file is written.
# Usage: out_of_memory.sh GENERATOR TOOL   (GENERATOR: the native stress_gen)
set -euo pipefail
generator=$1
source "$(dirname "$0")/lib.sh" "$2"
cd "$work"
"$generator" big core_user_2.dat 4  # about 4 MiB, some 40 MB to list
cp core_user_2.dat original.dat
cp "$sample" core_user_1.dat
cat >pkg.json <<'JSON'
{"format": "vorn-probe-formations", "version": 1, "formations": [
 {"id": 1, "name": "Small", "probes": [[1, 2, 3, 4]]}]}
JSON
# The tool itself runs under the limit; the script does not.
emulator=(bash -c 'ulimit -v 30000 && exec "$@"' limited)

run list core_user_1.dat
[ "$status" = 0 ] || fail "a small file does not list under the limit: $err"

run list core_user_2.dat
expect "list under the limit" 1 "$prompt" $'\nERROR: out of memory\n'

run apply pkg.json core_user_2.dat
expect "apply under the limit" 1 "$prompt" $'\nERROR: out of memory\n'
cmp -s original.dat core_user_2.dat || fail "the account file was written"
[ ! -e core_user_2.dat.before-probe-formations ] || fail "a backup was written"

# Wherever memory runs out, the run ends in the error frame, even where
# freeing a tree would itself take memory. Find the smallest
# limit (in steps of 256 KiB) under which an apply of a settings-shaped file
# succeeds, then apply under every limit of the 24 MiB below it, down to the
# limit under which the tool can list a small file at all (below that the
# system cannot even load it).
"$generator" settings core_user_3.dat 2048
cp core_user_3.dat original_3.dat
limited_apply() {  # limited_apply KIB: apply to a fresh copy under that limit
  cp original_3.dat core_user_3.dat
  rm -f core_user_3.dat.before-probe-formations
  emulator=(bash -c "ulimit -v $1 && exec \"\$@\"" limited)
  run apply pkg.json core_user_3.dat
}
smallest_limit() {  # smallest_limit COMMAND: the bisection over limited runs of it
  local low=4096 high=1048576 middle
  while [ $((high - low)) -gt 256 ]; do
    middle=$(((low + high) / 2))
    "$1" "$middle"
    if [ "$status" = 0 ]; then high=$middle; else low=$middle; fi
  done
  echo "$high"
}
limited_list() {
  emulator=(bash -c "ulimit -v $1 && exec \"\$@\"" limited)
  run list core_user_1.dat
}
floor=$(smallest_limit limited_list)
high=$(smallest_limit limited_apply)
start=$((high - 24576))
[ "$start" -ge "$floor" ] || start=$floor
for ((limit = start; limit < high; limit += 256)); do
  limited_apply "$limit"
  case "$status" in
    0) ;;
    1)
      [ "$err" = $'\nERROR: out of memory\n' ] || fail "under $limit KiB: stderr $err"
      cmp -s original_3.dat core_user_3.dat || fail "under $limit KiB: the account file was written"
      if [ -e core_user_3.dat.before-probe-formations ]; then
        cmp -s original_3.dat core_user_3.dat.before-probe-formations ||
          fail "under $limit KiB: the backup is not the original"
      fi
      ;;
    *) fail "under $limit KiB: status $status, stderr $err" ;;
  esac
done
finish

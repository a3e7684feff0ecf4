#!/usr/bin/env bash
# The real binary running out of memory under a limit on its address space
# (ulimit -v): the failure is reported like any other ("out of memory" in the
# error frame, the closing prompt, status 1) and no file is written.
# Usage: out_of_memory.sh GENERATOR TOOL   (GENERATOR: the native stress_gen)
set -euo pipefail
generator=$1
source "$(dirname "$0")/lib.sh" "$2"
sample=$(find "$QPF_SOURCE_DIR/examples/settings_Default" -name 'core_user_[0-9]*.dat' | sort | head -n 1)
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
finish

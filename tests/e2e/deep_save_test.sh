#!/usr/bin/env bash
# An account file whose value nests the full 1000 levels and carries a
# checksum block on a shallow path: it loads, but saving it would put the
# checksum block at the top, one level above the deepest value, where the
# tool could not read it back. apply and replace refuse to encode it; the
# account file keeps every byte and its backup is made.
# Usage: deep_save_test.sh TOOL [EMULATOR...]   (the emulator command is put in front)
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$@"
cd "$work"

# hex BYTES...: the bytes given as hexadecimal pairs, written to stdout.
hex() {
  local byte
  for byte in "$@"; do printf "\\x$byte"; done
}

# A sequential stream whose root Dict (level 1) holds two pairs: "a" holds a
# checksum block around a NONE, "b" a chain of 998 TUPLE1 ending in a NONE at
# level 1000. The checksum covers everything after it up to the end of the
# root, as in any sequential stream.
{
  hex 01 0F 61
  for _ in $(seq 998); do hex 25; done
  hex 01 0F 62
} >body
a=1
b=0
for x in $(od -A n -v -t u1 body); do
  a=$(((a + x) % 65521))
  b=$(((b + a) % 65521))
done
sum=$(((b << 16) | a))
{
  hex 7D 01 16 02 1C
  for shift in 0 8 16 24; do printf "\\x$(printf %02x $(((sum >> shift) & 255)))"; done
  cat body
} >core_user_7.dat
cp core_user_7.dat original

printf '{"format": "vorn-probe-formations", "version": 1, "formations": [
  {"id": 2, "name": "New", "probes": [[1, 2, 3, 4]]}]}' >small.json

run list core_user_7.dat
expect "list" 0 $'0 formation(s)\n' ""

for command in apply replace; do
  rm -f core_user_7.dat.before-probe-formations
  run "$command" small.json core_user_7.dat
  expect "$command" 1 "$prompt" $'\nERROR: encode settings: maximum recursion depth reached\n'
  cmp -s original core_user_7.dat || fail "$command: the account file changed"
  cmp -s original core_user_7.dat.before-probe-formations || fail "$command: no backup of the original"
done

run list core_user_7.dat
expect "list after the refused saves" 0 $'0 formation(s)\n' ""
finish

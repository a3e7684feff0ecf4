#!/usr/bin/env bash
# The frame of the real binary: usage text, error frame, closing prompt and
# exit statuses, compared byte for byte.
# Usage: frame_test.sh TOOL [EMULATOR...]   (the emulator command is put in front)
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$@"
mkdir "$work/run"
cd "$work/run"

usage=$(printf '%s\n' \
  "Usage:" \
  "  qel-probe-formations list <core_user.dat>" \
  "  qel-probe-formations export <core_user.dat> <package.json>" \
  "  qel-probe-formations apply <package.json> <target-core_user.dat> [target-core_user.dat ...]" \
  "  qel-probe-formations replace <package.json> <target-core_user.dat> [target-core_user.dat ...]" \
  "  qel-probe-formations accounts <settings_Default>" \
  "  qel-probe-formations install [settings_Default]" \
  "  qel-probe-formations restore <core_user.dat> [core_user.dat ...]" \
  "  qel-probe-formations <package.json>")$'\n'

# expect_usage NAME ARGS...: usage text on stderr, nothing else, status 2.
expect_usage() {
  local name=$1
  shift
  run "$@"
  expect "$name" 2 "" "$usage"
}

expect_usage "word in other case" List a.dat
expect_usage "unknown word" frobnicate
expect_usage "empty word" ""
expect_usage "list without operand" list
expect_usage "list with two operands" list a.dat b.dat
expect_usage "export with one operand" export a.dat
expect_usage "accounts without operand" accounts
expect_usage "apply with only a package" apply p.json
expect_usage "replace with only a package" replace p.json
expect_usage "install with two operands" install s1 s2
expect_usage "restore without operand" restore
expect_usage "one word that names no file" missing.json
mkdir folder.json
expect_usage "one word that names a folder" folder.json

if [ "${QPF_WINDOWS:-0}" != 1 ]; then
  expect_usage "argument that is not UTF-8" $'\xff'
  expect_usage "operand that is not UTF-8" list $'core_user_\xff.dat'
fi

# A failing command: the error frame on stderr, the prompt on stdout, status 1,
# and the prompt returns at once because standard input is at its end.
run list missing-account.dat
[ "$status" = 1 ] || fail "failing command: status $status, expected 1"
[ "$out" = "$prompt" ] || fail "failing command: prompt"
[ "${err:0:8}" = $'\nERROR: ' ] || fail "failing command: error frame start"
[ "${err: -1}" = $'\n' ] || fail "failing command: final newline"
[ "$(wc -l <"$work/err")" -eq 2 ] || fail "failing command: one error line"
message=$(sed -n 2p "$work/err")
[[ $message =~ ^ERROR:\ read\ missing-account\.dat:\ .+\ \(os\ error\ 2\)$ ]] ||
  fail "failing command: message '$message'"

if [ "${QPF_WINDOWS:-0}" != 1 ]; then
  # Standard input closed altogether: the prompt returns at once as well.
  set +e
  "${emulator[@]}" "$tool" list missing-account.dat <&- >"$work/out" 2>"$work/err"
  status=$?
  set -e
  [ "$status" = 1 ] || fail "failing command, standard input closed: status $status, expected 1"
  cmp -s "$work/out" <(printf '%s' "$prompt") || fail "failing command, standard input closed: prompt"
fi

# A loop feeding a list of files to one run each: the prompt after the failing
# file in the middle reads nothing of the list, so every file is listed.
cp "$QPF_SOURCE_DIR/examples/settings_Default/core_user_12345678.dat" a.dat
: >b.dat
cp "$QPF_SOURCE_DIR/examples/settings_Default/core_user_abc.dat" c.dat
printf '%s\n' a.dat b.dat c.dat >"$work/list.txt"
set +e
while read -r f; do "${emulator[@]}" "$tool" list "$f"; done <"$work/list.txt" >"$work/out" 2>"$work/err"
set -e
show_reruns
status=0
out=$(cat "$work/out"; echo .)
out=${out%.}
err=$(cat "$work/err"; echo .)
err=${err%.}
expect "loop over a list with a failing file" 0 \
  $'3 formation(s)\nWide sweep\t8 probe(s)\nPinpoint\t4 probe(s)\nCombat\t8 probe(s)\n\nPress Enter to close.\n0 formation(s)\n' \
  $'\nERROR: decode b.dat: unexpected end of stream\n'
finish

#!/usr/bin/env bash
# The frame of the real binary: usage text, error frame, closing prompt and
# exit statuses, compared byte for byte.
# Usage: frame_test.sh TOOL [EMULATOR...]   (the emulator command is put in front)
set -euo pipefail
tool=$1
shift
emulator=("$@")
work=$(mktemp -d)
# Notes of Wine starts run once more (scripts/rerun-if-silent.sh) go to this
# test's log, not into the outputs it compares.
export QPF_RERUN_LOG="$work/reruns.log"
show_reruns() { if [ -s "$QPF_RERUN_LOG" ]; then cat "$QPF_RERUN_LOG"; : >"$QPF_RERUN_LOG"; fi; }
trap 'show_reruns; rm -rf "$work"' EXIT
cd "$work"
mkdir run
failures=0

fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}

# run ARGS...: the tool from an empty folder with standard input at its end;
# fills run/out, run/err and $status.
run() {
  set +e
  (cd run && "${emulator[@]}" "$tool" "$@" </dev/null >../out 2>../err)
  status=$?
  set -e
  show_reruns
}

# same FILE EXPECTED-FILE NAME: the file holds exactly the expected bytes.
same() {
  if ! cmp -s "$1" "$2"; then
    fail "$3: $1 differs"
    echo "--- expected"; od -c "$2" | head -20
    echo "--- actual"; od -c "$1" | head -20
  fi
}

status_is() {
  [ "$status" = "$1" ] || fail "$2: status $status, expected $1"
}

printf '%s\n' \
  "Usage:" \
  "  qel-probe-formations list <core_user.dat>" \
  "  qel-probe-formations export <core_user.dat> <package.json>" \
  "  qel-probe-formations apply <package.json> <target-core_user.dat> [target-core_user.dat ...]" \
  "  qel-probe-formations replace <package.json> <target-core_user.dat> [target-core_user.dat ...]" \
  "  qel-probe-formations accounts <settings_Default>" \
  "  qel-probe-formations install [settings_Default]" \
  "  qel-probe-formations restore <core_user.dat> [core_user.dat ...]" \
  "  qel-probe-formations <package.json>" >usage
: >empty
printf '\nPress Enter to close.\n' >prompt

# expect_usage NAME ARGS...: usage text on stderr, nothing else, status 2.
expect_usage() {
  local name=$1
  shift
  run "$@"
  status_is 2 "$name"
  same err usage "$name"
  same out empty "$name (no prompt)"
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
mkdir run/folder.json
expect_usage "one word that names a folder" folder.json

if [ "${QPF_WINDOWS:-0}" != 1 ]; then
  expect_usage "argument that is not UTF-8" $'\xff'
  expect_usage "operand that is not UTF-8" list $'core_user_\xff.dat'
fi

# A failing command: the error frame on stderr, the prompt on stdout, status 1,
# and the prompt returns at once because standard input is at its end.
run list missing-account.dat
status_is 1 "failing command"
same out prompt "failing command: prompt"
[ "$(head -c 8 err)" = $'\nERROR: ' ] || fail "failing command: error frame start"
[ "$(tail -c 1 err | od -An -tx1 | tr -d ' ')" = 0a ] || fail "failing command: final newline"
[ "$(wc -l <err)" -eq 2 ] || fail "failing command: one error line"
message=$(sed -n 2p err)
[[ $message =~ ^ERROR:\ read\ missing-account\.dat:\ .+\ \(os\ error\ 2\)$ ]] ||
  fail "failing command: message '$message'"

if [ "${QPF_WINDOWS:-0}" != 1 ]; then
  # Standard input closed altogether: the prompt returns at once as well.
  set +e
  (cd run && "${emulator[@]}" "$tool" list missing-account.dat <&- >../out 2>../err)
  status=$?
  set -e
  status_is 1 "failing command, standard input closed"
  same out prompt "failing command, standard input closed: prompt"
fi

# A loop feeding a list of files to one run each: the prompt after the failing
# file in the middle reads nothing of the list, so every file is listed.
examples="$QPF_SOURCE_DIR/examples/settings_Default"
cp "$examples/core_user_12345678.dat" run/a.dat
: >run/b.dat
cp "$examples/core_user_abc.dat" run/c.dat
printf '%s\n' a.dat b.dat c.dat >list.txt
set +e
(cd run && while read -r f; do "${emulator[@]}" "$tool" list "$f"; done) <list.txt >out 2>err
set -e
show_reruns
{
  printf '3 formation(s)\nWide sweep\t8 probe(s)\nPinpoint\t4 probe(s)\nCombat\t8 probe(s)\n'
  printf '\nPress Enter to close.\n0 formation(s)\n'
} >expected-loop
same out expected-loop "loop over a list with a failing file"
printf '\nERROR: decode b.dat: unexpected end of stream\n' >expected-loop-err
same err expected-loop-err "loop over a list with a failing file: error"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"

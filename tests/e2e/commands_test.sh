#!/usr/bin/env bash
# list, export, accounts, apply and replace on copies of the example settings
# folder, through the real binary: the exact console lines, the error frame,
# the exit status, and which files change.
# Usage: commands_test.sh TOOL [EMULATOR...]   (the emulator command is put in front)
# Paths given to the tool are relative, so that they mean the same under Wine.
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$@"
examples="$QPF_SOURCE_DIR/examples/settings_Default"
embedded="$QPF_SOURCE_DIR/src/package/default_package.json"

# fresh: a new copy of the examples in $work/s, the current folder from then on.
fresh() {
  cd "$work"
  rm -rf s out err
  cp -r "$examples" s
  cd s
}

# expect_error NAME MESSAGE-PREFIX: status 1, only the prompt on stdout, and
# one error line on stderr that begins with the prefix.
expect_error() {
  [ "$status" = 1 ] || fail "$1: status $status, expected 1"
  [ "$out" = "$prompt" ] || { fail "$1: stdout"; show_bytes "$out"; }
  case "$err" in
    $'\nERROR: '"$2"*) ;;
    *) fail "$1: stderr '$err' does not begin with 'ERROR: $2'" ;;
  esac
  [ "${err: -1}" = $'\n' ] && [ "$(printf '%s' "$err" | wc -l)" -eq 2 ] ||
    fail "$1: stderr is not one framed line"
}

snapshot() { find . -type f -print0 | sort -z | xargs -0 sha256sum; }

# unchanged NAME: the files of the current folder are those of the last `snapshot`.
unchanged() {
  [ "$(snapshot)" = "$before" ] || fail "$1: files changed"
}

first=core_user_12345678.dat
second=core_user_87654321.dat

# ---- list --------------------------------------------------------------------
fresh
run list "$first"
expect "list" 0 $'3 formation(s)\nWide sweep\t8 probe(s)\nPinpoint\t4 probe(s)\nCombat\t8 probe(s)\n' ""
run list "$second"
expect "list, names stored as bytes and outside ASCII" 0 \
  $'2 formation(s)\nRelic sites\t8 probe(s)\n\xc3\x9cberblick\t8 probe(s)\n' ""
run list core_user_abc.dat
expect "list without formations" 0 $'0 formation(s)\n' ""

# ---- accounts ------------------------------------------------------------------
run accounts .
expect "accounts" 0 $'12345678\t3 formation(s)\n87654321\t2 formation(s)\nabc\t0 formation(s)\n' ""
mkdir empty other
cp core_user_abc.dat other/core_user_.dat
cp "$first" other/core_user_12345678.dat.before-probe-formations
run accounts empty
expect "accounts on an empty folder" 0 "" ""
run accounts other
expect "accounts, empty id" 0 $'\t0 formation(s)\n' ""
: >core_user_2.dat
run accounts .
[ "$status" = 1 ] || fail "accounts, second file bad: status $status"
[ "$out" = $'12345678\t3 formation(s)\n'"$prompt" ] || fail "accounts, second file bad: stdout '$out'"
[ "$err" = $'\nERROR: decode ./core_user_2.dat: unexpected end of stream\n' ] ||
  [ "$err" = $'\nERROR: decode .\\core_user_2.dat: unexpected end of stream\n' ] ||
  fail "accounts, second file bad: stderr '$err'"
run accounts missing
expect_error "accounts on a missing folder" "settings directory: "

# ---- load failures of every kind, for every reading command -------------------
fresh
: >core_user_1.dat
printf 'PK\003\004' >core_user_3.dat
head -c 200 "$first" >core_user_4.dat
before=$(snapshot)
for command in list export; do
  args=()
  [ "$command" = export ] && args=(p.json)
  run "$command" core_user_0.dat "${args[@]}"
  expect_error "$command, missing file" "read core_user_0.dat: "
  run "$command" core_user_1.dat "${args[@]}"
  expect "$command, empty file" 1 "$prompt" \
    $'\nERROR: decode core_user_1.dat: unexpected end of stream\n'
  run "$command" core_user_3.dat "${args[@]}"
  expect "$command, wrong signature" 1 "$prompt" \
    $'\nERROR: decode core_user_3.dat: invalid marshal stream: missing marshal signature\n'
  run "$command" core_user_4.dat "${args[@]}"
  expect_error "$command, truncated stream" "decode core_user_4.dat: "
done
unchanged "load failures"

# ---- export ------------------------------------------------------------------
run export "$first" p.json
expect "export" 0 $'Exported 3 formation(s)\n' ""
[ "$(head -c 1 p.json)" = "{" ] || fail "export: package text"
[ "$(tail -c 1 p.json)" = "}" ] || fail "export: no newline after the final brace"
run export core_user_abc.dat none.json
expect "export without formations" 0 $'Exported 0 formation(s)\n' ""
[ "$(cat none.json)" = $'{\n  "format": "vorn-probe-formations",\n  "version": 1,\n  "formations": []\n}' ] ||
  fail "export without formations: package text"
before=$(snapshot)
run export "$first" no-such-folder/p.json
expect_error "export into a missing folder" ""
[[ $err == *"(os error "* ]] || fail "export into a missing folder: no OS error in '$err'"
run export "$first" "$first"
expect_error "export over its own account file" "export $first: "
unchanged "failed exports"

# The exported package carries the formations exactly: replacing another
# account's formations with it lists the same lines.
run replace p.json core_user_abc.dat
expect "replace with an exported package" 0 \
  $'Account abc: 3 formation(s); backup saved as core_user_abc.dat.before-probe-formations\n' ""
run list core_user_abc.dat
expect "list after the round trip" 0 \
  $'3 formation(s)\nWide sweep\t8 probe(s)\nPinpoint\t4 probe(s)\nCombat\t8 probe(s)\n' ""

# ---- bad packages touch nothing --------------------------------------------------
fresh
printf '{"format": "vorn-probe-formations", "version": 1, "formations": [' >syntax.json
printf '{"format": "vorn-probe-formations", "version": "1", "formations": []}' >type.json
printf '{"format": "vorn-probe-formations", "version": 2, "formations": []}' >unsupported.json
printf '\xef\xbb\xbf' >bom.json
cat "$embedded" >>bom.json
before=$(snapshot)
for command in apply replace; do
  for bad in syntax type bom; do
    run "$command" "$bad.json" "$first"
    expect_error "$command, $bad package" "package: "
  done
  run "$command" unsupported.json "$first" "$second"
  expect "$command, unsupported package" 1 "$prompt" $'\nERROR: unsupported formation package\n'
  run "$command" missing.json "$first"
  expect_error "$command, missing package" ""
done
unchanged "bad packages"

# ---- apply and replace ---------------------------------------------------------
cp "$embedded" p.json
run apply p.json "$first"
expect "apply" 0 \
  $'Account 12345678: 7 formation(s); backup saved as core_user_12345678.dat.before-probe-formations\n' ""
cmp -s "$first.before-probe-formations" "$examples/$first" || fail "apply: backup"
run list "$first"
[ "${out%%$'\n'*}" = "10 formation(s)" ] || fail "apply: result '$out'"
# The same package again: nothing to add, so the file and the backup of the
# original are left as they are.
before=$(snapshot)
run apply p.json "$first"
expect "apply, every name taken" 0 \
  $'Account 12345678: 0 formation(s); already holds these formations; left as it is\n' ""
unchanged "apply, every name taken"
printf '{"format": "vorn-probe-formations", "version": 1, "formations": [%s]}' \
  '{"id": 1, "name": "Extra", "probes": []}' >extra.json
cp "$first" full.dat
run apply extra.json "$first"
expect "apply, too many" 1 "$prompt" \
  $'\nERROR: target would contain 11 custom formations; QEL supports at most 10\n'
cmp -s "$first" full.dat || fail "apply, too many: account file changed"
cmp -s "$first.before-probe-formations" "$examples/$first" || fail "apply, too many: backup replaced"

# Named twice: both passes run and report; the second finds what the first
# wrote, and the backup keeps the original.
run replace p.json "$second" "$second"
line=$'Account 87654321: 8 formation(s); backup saved as core_user_87654321.dat.before-probe-formations\n'
expect "replace, the same target twice" 0 \
  "$line"$'Account 87654321: 8 formation(s); already holds these formations; left as it is\n' ""
cmp -s "$second.before-probe-formations" "$examples/$second" || fail "replace twice: backup"

# The second target cannot be read: the first is written and reported.
fresh
cp "$embedded" p.json
run replace p.json "$second" core_user_404.dat
[ "$status" = 1 ] || fail "second target missing: status $status"
[ "$out" = "$line$prompt" ] || fail "second target missing: stdout '$out'"
case "$err" in
  $'\nERROR: read core_user_404.dat: '*) ;;
  *) fail "second target missing: stderr '$err'" ;;
esac
cmp -s "$second.before-probe-formations" "$examples/$second" || fail "second target missing: backup"
[ ! -e core_user_404.dat ] || fail "second target missing: created"

finish

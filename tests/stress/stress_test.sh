#!/usr/bin/env bash
# Stress runs of the real binary on generated inputs: nesting at and beyond
# the 1000-level limit (with and without a checksum block), a 64 MiB account
# file, a package of 100,000 formations (replace and apply), one apply over
# 1,000 targets and a package of 50 MiB of ignored nested members. Each run must end with the
# right outcome; its wall time and peak memory are printed.
# Usage: stress_test.sh GENERATOR TOOL [EMULATOR...]
#   GENERATOR is the native stress_gen; an emulator (Wine) is put in front of
#   TOOL. Paths given to the tool are relative, so they mean the same under
#   Wine.
set -euo pipefail
gen=$(realpath "$1")
tool=$(realpath "$2")
shift 2
emulator=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0

fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}

# run LABEL ARGS...: the tool with standard input at its end, measured;
# fills $status, $out and $err.
run() {
  local label=$1
  shift
  set +e
  "$gen" measure "$label" -- "${emulator[@]}" "$tool" "$@" </dev/null >out 2>err
  status=$?
  set -e
  # The measurement line is the last line of err; show it, keep the rest.
  tail -n 1 err >&2
  sed -i '$d' err
  out=$(cat out)
  err=$(cat err)
  if grep -q -e 'AddressSanitizer' -e 'runtime error' -e 'stack-overflow' err; then
    fail "$label: sanitizer report"
    head -n 20 err
  fi
}

expect_status() {
  [ "$status" -eq "$1" ] || fail "$2: exit status $status, expected $1; stderr: ${err:0:300}"
}

expect_error() {
  [ "$err" = $'\nERROR: '"$1" ] || fail "$2: stderr was '${err:0:300}', expected ERROR: $1"
}

expect_same() {
  cmp -s "$1" "$2" || fail "$3: $1 changed"
}

printf '{"format": "vorn-probe-formations", "version": 1, "formations": [
  {"id": 2, "name": "New", "probes": [[1, 2, 3, 4]]}]}' >small.json

# ---- Nesting ---------------------------------------------------------------
# Without a checksum the reader and writer both allow 1000 levels; with one,
# the reader counts the value after the checksum block one level deeper, so
# 999 value levels are the most a checksummed file can hold and still load.
for shape in "1000 plain" "999 checksum"; do
  read -r levels kind <<<"$shape"
  name="deep_${levels}_$kind"
  mkdir "$name"
  "$gen" deep "$name/core_user_1.dat" "$levels" $([ "$kind" = checksum ] && echo checksum)
  cp "$name/core_user_1.dat" "$name/original"
  run "apply, $levels levels ($kind)" apply small.json "$name/core_user_1.dat"
  expect_status 0 "$name apply"
  [[ "$out" == "Account 1: 1 formation(s); backup saved as "* ]] || fail "$name: report '$out'"
  expect_same "$name/original" "$name/core_user_1.dat.before-probe-formations" "$name backup"
  run "list, $levels levels ($kind), saved" list "$name/core_user_1.dat"
  expect_status 0 "$name list after save"
  [ "$out" = $'2 formation(s)\nOld\t1 probe(s)\nNew\t1 probe(s)' ] || fail "$name: list '$out'"
  checksum_tag=$(od -A n -t x1 -j 2 -N 1 "$name/core_user_1.dat" | tr -d ' ')
  if [ "$kind" = checksum ]; then
    [ "$checksum_tag" = 1c ] || fail "$name: saved without its checksum block"
  else
    [ "$checksum_tag" != 1c ] || fail "$name: saved with a checksum block"
  fi
done

for shape in "1001 plain" "1000 checksum"; do
  read -r levels kind <<<"$shape"
  name="too_deep_${levels}_$kind"
  mkdir "$name"
  "$gen" deep "$name/core_user_1.dat" "$levels" $([ "$kind" = checksum ] && echo checksum)
  cp "$name/core_user_1.dat" "$name/original"
  run "apply, $levels levels ($kind)" apply small.json "$name/core_user_1.dat"
  expect_status 1 "$name apply"
  expect_error "decode $name/core_user_1.dat: maximum recursion depth reached" "$name apply"
  expect_same "$name/original" "$name/core_user_1.dat" "$name"
  [ ! -e "$name/core_user_1.dat.before-probe-formations" ] || fail "$name: a backup was made"
done

# ---- A 64 MiB account file -------------------------------------------------
mkdir big
"$gen" big big/core_user_1.dat 64
cp big/core_user_1.dat big/original
size=$(stat -c %s big/core_user_1.dat)
[ "$size" -ge $((64 * 1024 * 1024)) ] || fail "big: the file has only $size bytes"
run "apply, 64 MiB account file" apply small.json big/core_user_1.dat
expect_status 0 "big apply"
expect_same big/original big/core_user_1.dat.before-probe-formations "big backup"
run "list, 64 MiB account file, saved" list big/core_user_1.dat
[ "$out" = $'2 formation(s)\nOld\t1 probe(s)\nNew\t1 probe(s)' ] || fail "big: list '$out'"

# ---- 100,000 formations ----------------------------------------------------
# replace drops the account's own formation (id 1) and adds all 100,000
# package formations under their distinct ids: 100,000 would result.
mkdir many
"$gen" many-formations many/package.json 100000
"$gen" deep many/core_user_1.dat 3
cp many/core_user_1.dat many/original
run "replace, 100,000 formations" replace many/package.json many/core_user_1.dat
expect_status 1 "many replace"
expect_error "target would contain 100000 custom formations; QEL supports at most 10" "many"
expect_same many/original many/core_user_1.dat "many"
# A refused file keeps the backup of an earlier run: none is made.
[ "$(ls many | wc -l)" -eq 3 ] || fail "many: files were written (a backup of a refused file?)"
# apply keeps "Old" (id 1); the package's ids 1 to 100,000 each meet an id
# already used and take the next free one: 100,001 would result.
run "apply, 100,000 formations" apply many/package.json many/core_user_1.dat
expect_status 1 "many apply"
expect_error "target would contain 100001 custom formations; QEL supports at most 10" "many apply"
expect_same many/original many/core_user_1.dat "many apply"
[ "$(ls many | wc -l)" -eq 3 ] || fail "many apply: files were written (a backup of a refused file?)"

# ---- One apply over 1,000 targets ------------------------------------------
mkdir t
"$gen" accounts t 1000
targets=()
for i in $(seq 1 1000); do targets+=("t/core_user_$i.dat"); done
run "apply, 1,000 targets" apply small.json "${targets[@]}"
expect_status 0 "1000 targets"
[ "$(grep -c '^Account [0-9]*: 1 formation(s); backup saved as ' out)" -eq 1000 ] ||
  fail "1000 targets: $(wc -l <out) report lines"
[ "$(ls t | grep -c 'before-probe-formations$')" -eq 1000 ] || fail "1000 targets: backups"
run "list, last of 1,000 targets" list t/core_user_1000.dat
[ "$out" = $'2 formation(s)\nOld\t1 probe(s)\nNew\t1 probe(s)' ] || fail "1000 targets: '$out'"

# ---- 50 MiB of ignored nested members --------------------------------------
# The reader skips members it does not know, whatever their depth; it may
# also refuse them, but only with its own message.
mkdir unknown
"$gen" unknown-members unknown/package.json 50
"$gen" deep unknown/core_user_1.dat 3
cp unknown/core_user_1.dat unknown/original
run "apply, 50 MiB of unknown members" apply unknown/package.json unknown/core_user_1.dat
if [ "$status" -eq 0 ]; then
  echo "unknown members: the package was read and applied" >&2
  [ "$out" = "Account 1: 1 formation(s); backup saved as unknown/core_user_1.dat.before-probe-formations" ] ||
    fail "unknown: report '$out'"
elif [ "$status" -eq 1 ] && [[ "$err" == $'\nERROR: package: '* ]]; then
  echo "unknown members: the package was refused: ${err:8:200}" >&2
  expect_same unknown/original unknown/core_user_1.dat "unknown refused"
else
  fail "unknown: exit status $status, stderr ${err:0:300}"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all stress runs passed"

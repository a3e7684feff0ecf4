#!/usr/bin/env bash
# apply and replace through the real binary, on what they are given: a
# package whose bytes hold a NUL is refused before any target is touched; each
# report line names the backup exactly as its target is spelled; a second
# name of one file (a hard link, another spelling) finds the first pass's
# output and is left as it is, so the backup keeps the contents from before
# the run; another file whose backup name is one this run already made stops
# the run before it is written.
# Usage: targets_test.sh TOOL [EMULATOR...]   (the emulator command is put in front)
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$@"
original="$QPF_SOURCE_DIR/examples/settings_Default/core_user_12345678.dat"
embedded="$QPF_SOURCE_DIR/src/package/default_package.json"
windows=${QPF_WINDOWS:-0}

# fresh: a new folder $work/s holding core_user_5.dat and the package p.json,
# the current folder from then on.
fresh() {
  cd "$work"
  rm -rf s out err
  mkdir s
  cd s
  cp "$original" core_user_5.dat
  cp "$embedded" p.json
}

snapshot() { find . -type f -print0 | sort -z | xargs -0 sha256sum; }

# report ACCOUNT BACKUP: the report line of a replace with p.json.
report() { printf 'Account %s: 8 formation(s); backup saved as %s\n' "$1" "$2"; }

# left ACCOUNT: the report line of a replace with p.json of a file that holds it.
left() { printf 'Account %s: 8 formation(s); already holds these formations; left as it is\n' "$1"; }

# backup_is_original NAME BACKUP: the backup holds the file from before the run.
backup_is_original() {
  cmp -s "$2" "$original" || fail "$1: $2 does not hold the contents from before the run"
}

# ---- a NUL byte in a package --------------------------------------------------
fresh
empty='{"format": "vorn-probe-formations", "version": 1, "formations": []}'
printf '%s\0garbage' "$empty" >nul-then-garbage.json
printf '%s\0' "$empty" >nul-at-end.json
printf '\0%s' "$empty" >nul-first.json
{ cat "$embedded"; printf '\n\0'; } >embedded-then-nul.json
last_line=$(($(wc -l <"$embedded") + 2))
before=$(snapshot)
for command in apply replace; do
  for package in nul-then-garbage nul-at-end; do
    run "$command" "$package.json" core_user_5.dat
    expect "$command, $package" 1 "$prompt" \
      $'\nERROR: package: line 1, column 68: a NUL byte is not allowed\n'
  done
  run "$command" nul-first.json core_user_5.dat
  expect "$command, NUL first" 1 "$prompt" \
    $'\nERROR: package: line 1, column 1: a NUL byte is not allowed\n'
  run "$command" embedded-then-nul.json core_user_5.dat
  expect "$command, embedded package then a NUL" 1 "$prompt" \
    $'\nERROR: package: line '"$last_line"$', column 1: a NUL byte is not allowed\n'
done
[ "$(snapshot)" = "$before" ] || fail "packages with a NUL byte: files changed"

# ---- the backup path as the target is spelled ------------------------------------
fresh
mkdir -p x.d/y
cp "$original" x.d/y/core_user_6
run replace p.json .//core_user_5.dat
expect "doubled separator" 0 "$(report 5 .//core_user_5.dat.before-probe-formations)"$'\n' ""
backup_is_original "doubled separator" core_user_5.dat.before-probe-formations
run replace p.json ./x.d/../x.d/y/core_user_6
expect "folders with dots, a name without extension" 0 \
  "$(report 6 ./x.d/../x.d/y/core_user_6.dat.before-probe-formations)"$'\n' ""
backup_is_original "folders with dots" x.d/y/core_user_6.dat.before-probe-formations
if [ "$windows" = 1 ]; then
  # The files as they were, so that each run writes and names its backup.
  cp "$original" x.d/y/core_user_6
  cp "$original" core_user_5.dat
  run replace p.json 'x.d\y/core_user_6'
  expect "mixed separators" 0 "$(report 6 'x.d\y/core_user_6.dat.before-probe-formations')"$'\n' ""
  # Wine's Z: drive is the Linux root.
  run replace p.json "Z:$PWD/core_user_5.dat"
  expect "drive and forward slashes" 0 \
    "$(report 5 "Z:$PWD/core_user_5.dat.before-probe-formations")"$'\n' ""
fi

# ---- hard links and a file named twice --------------------------------------------
# A file with a second name is backed up, and its change refused: the new
# file put in its place would leave the other name with the old content.
several_names=': the file has other names (hard links), which replacing it would leave with the old content; nothing was written'
fresh
ln core_user_5.dat core_user_7.dat
run replace p.json core_user_5.dat core_user_7.dat
expect "hard links under two names" 1 "$prompt" $'
ERROR: write core_user_5.dat'"$several_names"$'
'
backup_is_original "hard links" core_user_5.dat.before-probe-formations
cmp -s core_user_5.dat "$original" && [ core_user_5.dat -ef core_user_7.dat ] ||
  fail "hard links: the file or its names changed"
[ ! -e core_user_7.dat.before-probe-formations ] || fail "hard links: the second name was backed up"

fresh
run replace p.json core_user_5.dat ./core_user_5.dat
expect "one file named twice" 0 \
  "$(report 5 core_user_5.dat.before-probe-formations)"$'\n'"$(left 5)"$'\n' ""
backup_is_original "one file named twice" core_user_5.dat.before-probe-formations

fresh
if [ "$windows" = 1 ]; then
  second=CORE_USER_5.DAT
  second_line=$(left unknown)
else
  # A hard link whose backup name is the first name's backup: refused at
  # its write, as every file with two names is.
  second=core_user_5.DAT
  ln core_user_5.dat "$second"
fi
run replace p.json core_user_5.dat "$second"
if [ "$windows" = 1 ]; then
  expect "names that differ in letter case" 0 \
    "$(report 5 core_user_5.dat.before-probe-formations)"$'\n'"$second_line"$'\n' ""
else
  expect "names that differ in letter case" 1 "$prompt" \
    $'\nERROR: write core_user_5.dat'"$several_names"$'\n'
fi
backup_is_original "names that differ in letter case" core_user_5.dat.before-probe-formations

# Windows reaches core_user_5.dat by a name with dots or spaces at its end:
# the backup and the account are those of the file reached.
if [ "$windows" = 1 ]; then
  for second in core_user_5.dat. 'core_user_5.dat .'; do
    fresh
    run replace p.json "$second"
    expect "a name ending in '${second#core_user_5.dat}'" 0 \
      "$(report 5 core_user_5.dat.before-probe-formations)"$'\n' ""
    backup_is_original "a name ending in a dot" core_user_5.dat.before-probe-formations
    [ ! -e core_user_5.dat.dat.before-probe-formations ] || fail "$second: a backup of another name"
  done
fi

# ---- different files, one backup name ------------------------------------------------
seconds=(core_user_5)
[ "$windows" = 1 ] || seconds+=(core_user_5.DAT)  # letter case matters here
for second in "${seconds[@]}"; do
  fresh
  cp "$original" "$second"
  printf 'x' >>"$second"  # not the same contents either
  cp "$second" "$work/second-before"
  run replace p.json core_user_5.dat "$second"
  expect "different files, one backup name ($second)" 1 \
    "$(report 5 core_user_5.dat.before-probe-formations)"$'\n'"$prompt" \
    $'\nERROR: backup '"$second"$': core_user_5.dat.before-probe-formations already holds the backup of core_user_5.dat made by this run\n'
  backup_is_original "different files, one backup name ($second)" core_user_5.dat.before-probe-formations
  cmp -s "$second" "$work/second-before" || fail "different files, one backup name: $second was written"
done

finish

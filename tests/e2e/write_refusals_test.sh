#!/usr/bin/env bash
# Targets the tool refuses to write, through the real binary: a target that
# is the backup this run has just made of an earlier target is refused
# before it is read, and that backup keeps the file from before the run;
# run as root (whom the system lets write anything), a read-only account
# file still stops the run at its write, unchanged, with its backup made,
# unless it already holds the formations, when there is nothing to write.
# Usage: write_refusals_test.sh TOOL [EMULATOR...]   (the emulator command is put in front)
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$@"
sep=/
[ "${QPF_WINDOWS:-0}" = 1 ] && sep='\'
cd "$work"
cp "$QPF_SOURCE_DIR/src/package/default_package.json" p.json

# ---- this run's own backup as a later target ----------------------------------
for command in apply replace; do
  rm -f core_user_1.dat*
  cp "$sample" core_user_1.dat
  run "$command" p.json core_user_1.dat core_user_1.dat.before-probe-formations
  [ "$status" = 1 ] || fail "$command onto its own backup: status $status, expected 1"
  [ "$err" = $'\nERROR: read core_user_1.dat.before-probe-formations: this is the backup of core_user_1.dat made by this run; a backup is never edited\n' ] ||
    fail "$command onto its own backup: stderr: $err"
  cmp -s "$sample" core_user_1.dat.before-probe-formations ||
    fail "$command onto its own backup: the backup no longer holds the file from before the run"
  [ ! -e core_user_1.dat.before-probe-formations.before-probe-formations ] &&
    [ ! -e core_user_1.dat.dat.before-probe-formations ] || fail "$command onto its own backup: the backup was backed up"
done

# ---- a read-only account file, run as root ---------------------------------------
if [ "$(id -u)" -eq 0 ]; then
  rm -rf ro
  mkdir ro
  for command in apply install; do
    rm -f ro/*
    cp "$sample" ro/core_user_1.dat
    chmod 444 ro/core_user_1.dat
    if [ "$command" = apply ]; then
      run apply p.json "ro${sep}core_user_1.dat"
      expect "root, read-only account file, apply" 1 "$prompt" \
        $'\nERROR: write ro'"$sep"$'core_user_1.dat: the file is read-only\n'
    else
      run install ro
      expect "root, read-only account file, install" 1 \
        $'Replacing existing custom formations in 1 account file(s).\n'"$prompt" \
        $'\nERROR: write ro'"$sep"$'core_user_1.dat: the file is read-only\n'
    fi
    cmp -s "$sample" ro/core_user_1.dat || fail "root, read-only account file, $command: it was written"
    cmp -s "$sample" ro/core_user_1.dat.before-probe-formations ||
      fail "root, read-only account file, $command: no backup of it"
  done
  # One that already holds the formations needs no write: it is left as it
  # is, and the run succeeds.
  chmod 644 ro/core_user_1.dat
  run install ro
  [ "$status" = 0 ] || fail "root, install before making the file read-only: status $status, $err"
  chmod 444 ro/core_user_1.dat
  cp ro/core_user_1.dat installed.dat
  run install ro
  expect "root, read-only account file holding the formations" 0 \
    "Replacing existing custom formations in 1 account file(s).
Account 1: 8 formation(s); already holds these formations; left as it is
Formation-only install complete: 1 account file(s). Restart QEL and open Probe Scanner.
" ""
  cmp -s installed.dat ro/core_user_1.dat && cmp -s "$sample" ro/core_user_1.dat.before-probe-formations ||
    fail "root, read-only account file holding the formations: a file changed"
else
  echo "not root: the read-only account file as root is left out"
fi
finish

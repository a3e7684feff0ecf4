#!/usr/bin/env bash
# What a folder listing takes as account files, run by root over a folder an
# unprivileged player owns: only plain files. An entry named like an account
# file that is a symbolic link (to a settings file only root may read, or to
# /dev/zero), a FIFO or a character device is passed over by accounts and by
# install <folder>, which neither hang on it nor read it without end, and
# the file behind a link is never rewritten.
# Needs root; native build only.
# Usage: root_folder_entries_test.sh TOOL [EMULATOR...]   (the emulator is not used)
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$1"
source "$(dirname "$0")/player_folder.sh"
cd "$work"

secret="$work/system/core_user_9.dat"  # a settings file only root may read

# Each case: what is put at home/core_user_2.dat beside a plain core_user_1.dat.
for entry in "link to root's settings file" "link to /dev/zero" FIFO "character device"; do
  rm -rf home system
  root_secret "$secret"
  player_folder home
  cp "$sample" home/core_user_1.dat
  chown "$player:" home/core_user_1.dat
  case $entry in
    "link to root's settings file") as_player ln -s "$secret" home/core_user_2.dat ;;
    "link to /dev/zero") as_player ln -s /dev/zero home/core_user_2.dat ;;
    FIFO) as_player mkfifo home/core_user_2.dat ;;
    "character device")
      mknod home/core_user_2.dat c 1 5 || { echo "cannot make a device node; case left out"; continue; }
      chown "$player:" home/core_user_2.dat
      ;;
  esac

  emulator=("${no_runaway[@]}")
  run accounts home
  expect "accounts beside a $entry" 0 $'1\t3 formation(s)\n' ""
  run install home
  expect "install beside a $entry" 0 "Replacing existing custom formations in 1 account file(s).
Account 1: 8 formation(s); backup saved as home/core_user_1.dat.before-probe-formations
Formation-only install complete: 1 account file(s). Restart QEL and open Probe Scanner.
" ""
  emulator=()
  [ ! -e home/core_user_2.dat.before-probe-formations ] && [ ! -L home/core_user_2.dat.before-probe-formations ] ||
    fail "install beside a $entry: it was backed up"
  secret_kept "$secret" ||
    fail "install beside a $entry: root's settings file was rewritten"
done
finish

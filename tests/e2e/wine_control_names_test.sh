#!/usr/bin/env bash
# What the README tells players of Linux names holding a control character
# (a newline, a tab, any character from 1 to 31) under Wine: Wine lists such
# a folder but cannot open it (ERROR_INVALID_NAME), so the Windows tool's
# drive scan does not find the files below it and leaves them untouched,
# while it finds the rest of the drive. Windows build only.
# Usage: wine_control_names_test.sh TOOL.exe [EMULATOR...]   (the emulator is not used)
set -euo pipefail
[ "${QPF_WINDOWS:-0}" = 1 ] || { echo "Windows build only"; exit 77; }
source "$(dirname "$0")/lib.sh" "$1"
wine_prefix d "$work/d"
mkdir -p "$work/d/plain"
cp "$sample" "$work/d/plain/core_user_1.dat"
names=($'new\nline' $'tab\tx' $'one\001x' $'us\037x' $'end\n')
for name in "${names[@]}"; do
  mkdir -p "$work/d/$name"
  cp "$sample" "$work/d/$name/core_user_2.dat"
done

emulator=(timeout 120 "${emulator[@]}")
wine_run install
expect "install over every drive" 0 "Replacing existing custom formations in 1 account file(s).
Account 1: 8 formation(s); backup saved as D:\\plain\\core_user_1.dat.before-probe-formations
Formation-only install complete: 1 account file(s). Restart QEL and open Probe Scanner.
" ""
for name in "${names[@]}"; do
  file="$work/d/$name/core_user_2.dat"
  cmp -s "$sample" "$file" && [ ! -e "$file.before-probe-formations" ] ||
    fail "$(printf '%q' "$name"): its file was touched"
done
finish

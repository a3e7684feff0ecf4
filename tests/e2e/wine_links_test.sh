#!/usr/bin/env bash
# The Windows tool under Wine on a drive holding Unix symbolic links, which
# Wine lists as reparse points tagged 0: the drive scan never follows them,
# so a file behind a link is found once, at its own path, and a link back to
# a parent folder does not make the scan loop; a path the user names through
# a link is followed. Runs for the Windows build only.
# Usage: wine_links_test.sh TOOL.exe [EMULATOR...]   (the emulator is not used)
set -euo pipefail
[ "${QPF_WINDOWS:-0}" = 1 ] || { echo "Windows build only"; exit 77; }
source "$(dirname "$0")/lib.sh" "$1"
wine_prefix d "$work/d"

mkdir -p "$work/d/QEL/settings_Default" "$work/d/games"
cp "$sample" "$work/d/QEL/settings_Default/core_user_1.dat"
ln -s "$work/d/QEL" "$work/d/games/QEL link"         # a link to a folder holding it
ln -s "$work/d/games" "$work/d/games/back up"        # a link back to its own parent
ln -s "$work/d" "$work/d/QEL/settings_Default/root"  # and one to the drive's root

# A scan that followed the link back up would not end: give it a minute.
emulator=(timeout 60 "${emulator[@]}")
wine_run install
expect "install over links" 0 "Replacing existing custom formations in 1 account file(s).
Account 1: 8 formation(s); backup saved as D:\\QEL\\settings_Default\\core_user_1.dat.before-probe-formations
Formation-only install complete: 1 account file(s). Restart QEL and open Probe Scanner.
" ""
cmp -s "$sample" "$work/d/QEL/settings_Default/core_user_1.dat.before-probe-formations" ||
  fail "the backup does not hold the file as it was before the run"

# Links in a path the user names are followed, by this run (which Wine makes
# elevated, with every folder its own user's) as by any other: the file
# behind the link is listed as at its own path, and installing into a
# folder named through a link reaches the file found there.
wine_run list 'D:\QEL\settings_Default\core_user_1.dat'
direct=$out
wine_run list 'D:\games\QEL link\settings_Default\core_user_1.dat'
expect "list through a folder link" 0 "$direct" ""
wine_run install 'D:\games\QEL link\settings_Default'
expect "install into a folder named through a link" 0 "Replacing existing custom formations in 1 account file(s).
Account 1: 8 formation(s); already holds these formations; left as it is
Formation-only install complete: 1 account file(s). Restart QEL and open Probe Scanner.
" ""
finish

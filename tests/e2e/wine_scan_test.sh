#!/usr/bin/env bash
# The Windows tool's drive scan under Wine on drives this test controls:
# every file is taken once (Y: shows the prefix, so C:'s files appear twice),
# names that Windows would respell (trailing dots and spaces) and Linux names
# holding ':' reach their own files (those of the first kind named in the
# extended form, as only that form reaches them), and neither a Unix link to a file nor a
# FIFO (both listed by Wine as plain files) is taken. `install <folder>`
# with the folder spelt in another letter case and with a final dot finds
# the files below it, each once, their backups beside them under the names
# of the files reached; two drives leading to one file take it once.
# Runs for the Windows build only.
# Usage: wine_scan_test.sh TOOL.exe [EMULATOR...]   (the emulator is not used)
set -euo pipefail
[ "${QPF_WINDOWS:-0}" = 1 ] || { echo "Windows build only"; exit 77; }
source "$(dirname "$0")/lib.sh" "$1"
wine_prefix d "$work/d"
ln -s "$WINEPREFIX" "$WINEPREFIX/dosdevices/y:"

place() { mkdir -p "$(dirname "$1")"; cp "$sample" "$1"; }
rewritten() {  # rewritten FILE: changed, and its backup beside it holds the sample
  ! cmp -s "$sample" "$1" && cmp -s "$sample" "$1.before-probe-formations" ||
    fail "$1 was not rewritten with its backup"
}

place "$drive_c/users/Public/QEL/core_user_1.dat"
# Each folder's own file; a short path to most of them would reach another
# folder (x. and x are one name to Windows) or none at all.
n=10
names=('x.' 'x' 'y.' 'dots...' 'u..' 'sp ' 'a:b')
for name in "${names[@]}"; do
  place "$work/d/$name/core_user_$n.dat"
  n=$((n + 1))
done
# Names Wine lists but cannot open (ERROR_INVALID_NAME), and a name holding
# a backslash, which joined to its folder would name D:\b\s.
for name in 'q?' 'st*' 'b\s'; do place "$work/d/$name/core_user_30.dat"; done
place "$work/d/b/s/core_user_31.dat"
# A folder named like a kernel view is searched like any other.
place "$work/d/games/proc/core_user_40.dat"
# A link to a file on the drive, and one to a file outside every drive.
place "$work/d/real/core_user_50.dat"
mkdir -p "$work/d/links"
ln -s "$work/d/real/core_user_50.dat" "$work/d/links/core_user_51.dat"
place "$work/outside/core_user_52.dat"
ln -s "$work/outside/core_user_52.dat" "$work/d/links/core_user_52.dat"
# Reading a FIFO would wait for a writer for ever.
mkdir -p "$work/d/fifo"
mkfifo "$work/d/fifo/core_user_70.dat"

emulator=(timeout 120 "${emulator[@]}")
wine_run install
backup=".before-probe-formations"
line() { printf 'Account %s: 8 formation(s); backup saved as %s%s\n' "$1" "$2" "$backup"; }
expect "install over every drive" 0 "Replacing existing custom formations in 11 account file(s).
$(line 1 'C:\users\Public\QEL\core_user_1.dat')
$(line 16 'D:\a:b\core_user_16.dat')
$(line 31 'D:\b\s\core_user_31.dat')
$(line 13 '\\?\D:\dots...\core_user_13.dat')
$(line 40 'D:\games\proc\core_user_40.dat')
$(line 50 'D:\real\core_user_50.dat')
$(line 15 '\\?\D:\sp \core_user_15.dat')
$(line 14 '\\?\D:\u..\core_user_14.dat')
$(line 11 'D:\x\core_user_11.dat')
$(line 10 '\\?\D:\x.\core_user_10.dat')
$(line 12 '\\?\D:\y.\core_user_12.dat')
Formation-only install complete: 11 account file(s). Restart QEL and open Probe Scanner.
" ""
rewritten "$drive_c/users/Public/QEL/core_user_1.dat"
n=10
for name in "${names[@]}"; do
  rewritten "$work/d/$name/core_user_$n.dat"
  n=$((n + 1))
done
rewritten "$work/d/b/s/core_user_31.dat"
rewritten "$work/d/real/core_user_50.dat"
for file in "$work/d/q?/core_user_30.dat" "$work/d/st*/core_user_30.dat" \
  "$work/d/b\\s/core_user_30.dat" "$work/outside/core_user_52.dat"; do
  cmp -s "$sample" "$file" && [ ! -e "$file$backup" ] || fail "$file was touched"
done
[ -z "$(find "$work/d/links" "$work/d/fifo" -name "*$backup")" ] ||
  fail "a backup was made beside a link or a FIFO"

# ---- install <folder>, spelt as Windows allows -------------------------------
rm -rf "$work/d"/* "$drive_c/users/Public/QEL"
place "$work/d/Game/settings/core_user_60.dat"
place "$work/d/Game/core_user_61.dat"
wine_run install 'D:\GAME.'
expect "install below a folder spelt otherwise" 0 "Replacing existing custom formations in 2 account file(s).
$(line 61 'D:\GAME.\core_user_61.dat')
$(line 60 'D:\GAME.\settings\core_user_60.dat')
Formation-only install complete: 2 account file(s). Restart QEL and open Probe Scanner.
" ""
rewritten "$work/d/Game/settings/core_user_60.dat"
rewritten "$work/d/Game/core_user_61.dat"
[ "$(find "$work/d" -name "*$backup" | wc -l)" = 2 ] || fail "backups under other names: $(find "$work/d")"

# Two drives leading to one folder: each file once, where it is found first.
rm -f "$work/d/Game/settings/core_user_60.dat$backup" "$work/d/Game/core_user_61.dat$backup"
cp "$sample" "$work/d/Game/settings/core_user_60.dat"
cp "$sample" "$work/d/Game/core_user_61.dat"
wine_drive e "$work/d/Game"
wine_run install
expect "two drives, one folder" 0 "Replacing existing custom formations in 2 account file(s).
$(line 61 'D:\Game\core_user_61.dat')
$(line 60 'D:\Game\settings\core_user_60.dat')
Formation-only install complete: 2 account file(s). Restart QEL and open Probe Scanner.
" ""
rewritten "$work/d/Game/settings/core_user_60.dat"
[ "$(find "$work/d" -name "*$backup" | wc -l)" = 2 ] || fail "a file taken twice: $(find "$work/d")"
finish

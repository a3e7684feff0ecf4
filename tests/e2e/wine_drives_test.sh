#!/usr/bin/env bash
# The Windows tool end to end under Wine, on drives this test controls: the
# prefix's z: link (the whole Linux file system) is removed and d: and e:
# point at folders of the test. Runs for the Windows build only.
# Usage: wine_drives_test.sh TOOL.exe [EMULATOR...]   (the emulator is not used)
set -euo pipefail
[ "${QPF_WINDOWS:-0}" = 1 ] || { echo "Windows build only"; exit 77; }
source "$(dirname "$0")/lib.sh" "$1"
examples="$QPF_SOURCE_DIR/examples/settings_Default"
mapfile -t samples < <(find "$examples" -name 'core_user_[0-9]*.dat' | sort)
wine_prefix d "$work/d"
wine_drive e "$work/e"

place() { mkdir -p "$(dirname "$1")"; cp "$2" "$1"; }
untouched() {  # untouched FILE ORIGINAL: same bytes and no backup beside it
  cmp -s "$2" "$1" && [ ! -e "$1.before-probe-formations" ] || fail "$1 was touched"
}
attributes() { (cd "$drive_c" && "${wine_rerun[@]}" cmd /c "attrib $1" </dev/null | tr -d '\r'); }

# ---- the run without arguments finds the numbered files on every drive ----
place "$drive_c/users/Public/QEL/settings_Default/core_user_666.dat" "${samples[0]}"
place "$work/d/QEL/settings_Default/core_user_111.dat" "${samples[0]}"
place "$work/d/QEL/settings_Default/core_user_abc.dat" "${samples[0]}"
place "$work/d/\$Recycle.Bin/S-1-5-21/core_user_222.dat" "${samples[0]}"
place "$work/d/System Volume Information/core_user_333.dat" "${samples[0]}"
place "$work/d/core_user_444.dat/core_user_446.dat" "${samples[1]}"
unicode="Ünïcødé ☃"
place "$work/e/$unicode/settings_Default/core_user_555.dat" "${samples[1]}"
(cd "$drive_c" && "${wine_rerun[@]}" cmd /c 'attrib +h D:\QEL\settings_Default\core_user_111.dat' </dev/null >/dev/null)

wine_run
expect "no-argument run" 0 "Replacing existing custom formations in 4 account file(s).
Account 666: 8 formation(s); backup saved as C:\\users\\Public\\QEL\\settings_Default\\core_user_666.dat.before-probe-formations
Account 111: 8 formation(s); backup saved as D:\\QEL\\settings_Default\\core_user_111.dat.before-probe-formations
Account 446: 8 formation(s); backup saved as D:\\core_user_444.dat\\core_user_446.dat.before-probe-formations
Account 555: 8 formation(s); backup saved as E:\\$unicode\\settings_Default\\core_user_555.dat.before-probe-formations
Formation-only install complete: 4 account file(s). Restart QEL and open Probe Scanner.
$prompt" ""
cmp -s "${samples[0]}" "$work/d/QEL/settings_Default/core_user_111.dat.before-probe-formations" ||
  fail "the backup does not hold the previous contents"
untouched "$work/d/QEL/settings_Default/core_user_abc.dat" "${samples[0]}"
untouched "$work/d/\$Recycle.Bin/S-1-5-21/core_user_222.dat" "${samples[0]}"
untouched "$work/d/System Volume Information/core_user_333.dat" "${samples[0]}"
case "$(attributes 'D:\QEL\settings_Default\core_user_111.dat')" in
  *H*) ;;
  *) fail "the hidden account file lost its attribute" ;;
esac

# ---- a second double-click finds the formations in place ----
# Every file and every backup of an original is left as it is.
snapshot() { find "$drive_c/users/Public/QEL" "$work/d" "$work/e" -type f -print0 | sort -z | xargs -0 sha256sum; }
before=$(snapshot)
wine_run
expect "second no-argument run" 0 "Replacing existing custom formations in 4 account file(s).
Account 666: 8 formation(s); already holds these formations; left as it is
Account 111: 8 formation(s); already holds these formations; left as it is
Account 446: 8 formation(s); already holds these formations; left as it is
Account 555: 8 formation(s); already holds these formations; left as it is
Formation-only install complete: 4 account file(s). Restart QEL and open Probe Scanner.
$prompt" ""
[ "$(snapshot)" = "$before" ] || fail "second no-argument run: files changed"
cmp -s "${samples[1]}" "$work/e/$unicode/settings_Default/core_user_555.dat.before-probe-formations" ||
  fail "second no-argument run: the backup no longer holds the original"

wine_run list 'D:\QEL\settings_Default\core_user_111.dat'
expect "list after install" 0 "8 formation(s)
Starburst 5000	8 probe(s)
Starburst 1200	8 probe(s)
Starburst 680	8 probe(s)
Starburst 550	8 probe(s)
Starburst 360	8 probe(s)
Starburst 260	8 probe(s)
Combat	8 probe(s)
DRIFT	8 probe(s)
" ""

# ---- non-ASCII formation names survive a package round trip and print ----
name="Étoile ★ 1"
cat >"$work/e/$unicode/pkg.json" <<JSON
{"format": "vorn-probe-formations", "version": 1, "formations": [
 {"id": 1, "name": "$name", "probes": [[1, 2, 3, 4]]}]}
JSON
wine_run replace "E:\\$unicode\\pkg.json" "E:\\$unicode\\settings_Default\\core_user_555.dat"
expect "replace with a non-ASCII name" 0 "Account 555: 1 formation(s); backup saved as E:\\$unicode\\settings_Default\\core_user_555.dat.before-probe-formations
" ""
wine_run list "E:\\$unicode\\settings_Default\\core_user_555.dat"
expect "list shows the non-ASCII name" 0 "1 formation(s)
$name	1 probe(s)
" ""

# ---- a file named like an account file that is not one stops the install ----
rm -rf "$work/d"/* "$work/e"/* "$drive_c/users/Public/QEL"
place "$work/d/s/core_user_1.dat" "${samples[0]}"
printf 'not a settings file' >"$work/d/s/core_user_2.dat"
place "$work/d/s/core_user_3.dat" "${samples[0]}"
wine_run
expect "a bad file stops the install" 1 "Replacing existing custom formations in 3 account file(s).
Account 1: 8 formation(s); backup saved as D:\\s\\core_user_1.dat.before-probe-formations
$prompt" "
ERROR: decode D:\\s\\core_user_2.dat: invalid marshal stream: missing marshal signature
"
untouched "$work/d/s/core_user_3.dat" "${samples[0]}"

# ---- a system message is shown whole, full stop included ----
for missing in 'D:\core_user_9.dat|File not found. (os error 2)' \
  'D:\gone\core_user_9.dat|Path not found. (os error 3)'; do
  wine_run list "${missing%%|*}"
  expect "list ${missing%%|*}" 1 "$prompt" "
ERROR: read ${missing%%|*}: ${missing#*|}
"
done

# ---- paths given in the extended form are shown as given ----
place "$work/d/s/core_user_4.dat" "${samples[0]}"
wine_run list '\\?\D:\s\core_user_2.dat'
expect "list, extended drive path" 1 "$prompt" "
ERROR: decode \\\\?\\D:\\s\\core_user_2.dat: invalid marshal stream: missing marshal signature
"
cp "$QPF_SOURCE_DIR/src/package/default_package.json" "$work/d/pkg.json"
wine_run replace '\\?\D:\pkg.json' '\\?\D:\s\core_user_4.dat'
expect "replace, extended drive path" 0 "Account 4: 8 formation(s); backup saved as \\\\?\\D:\\s\\core_user_4.dat.before-probe-formations
" ""
wine_run list '\\?\UNC\nowhere\share\core_user_9.dat'
case "$err" in
  $'\nERROR: read \\\\?\\UNC\\nowhere\\share\\core_user_9.dat: '*) ;;
  *) fail "list, extended UNC path: stderr '$err'" ;;
esac

# ---- no account file on any drive ----
rm -rf "$work/d"/*
wine_run
expect "nothing found" 1 "$prompt" "
ERROR: No QEL core_user account files were found. Searched every available drive, including hidden folders.
"
finish

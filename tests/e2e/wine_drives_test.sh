#!/usr/bin/env bash
# The Windows tool end to end under Wine, on drives this test controls: the
# prefix's z: link (the whole Linux file system) is removed and d: and e:
# point at folders of the test. Runs for the Windows build only.
# Usage: wine_drives_test.sh TOOL.exe [EMULATOR...]   (the emulator is not used)
set -euo pipefail
tool=$1
[ "${QPF_WINDOWS:-0}" = 1 ] || { echo "Windows build only"; exit 77; }
examples="$QPF_SOURCE_DIR/examples/settings_Default"
mapfile -t samples < <(find "$examples" -name 'core_user_[0-9]*.dat' | sort)

work=$(mktemp -d)
trap 'WINEPREFIX="$work/prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
# The prefix links its user folders (Documents, Templates, ...) into HOME,
# which the scan of C: would reach: give Wine an empty one.
mkdir "$work/home"
export HOME="$work/home"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
"$wine" wineboot -i >/dev/null 2>&1 || true
/usr/lib/wine/wineserver -w
rm -f "$WINEPREFIX/dosdevices/z:"
mkdir -p "$work/d" "$work/e"
ln -s "$work/d" "$WINEPREFIX/dosdevices/d:"
ln -s "$work/e" "$WINEPREFIX/dosdevices/e:"
drive_c="$WINEPREFIX/drive_c"
cp "$tool" "$drive_c/qpf.exe"

failures=0
check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1"
    echo "--- expected"; printf '%s' "$2" | od -c | head -40
    echo "--- actual"; printf '%s' "$3" | od -c | head -40
    failures=$((failures + 1))
  else
    echo "ok: $1"
  fi
}
# run the tool from C:\ with standard input closed; sets out, err, status
run() {
  set +e
  out=$(cd "$drive_c" && "$wine" 'C:\qpf.exe' "$@" </dev/null 2>"$work/stderr"; echo "status=$?")
  set -e
  status=${out##*status=}
  out=${out%status=*}
  err=$(cat "$work/stderr")
}
attributes() { (cd "$drive_c" && "$wine" cmd /c "attrib $1" </dev/null | tr -d '\r'); }

# ---- the run without arguments finds the numbered files on every drive ----
place() { mkdir -p "$(dirname "$1")"; cp "$2" "$1"; }
place "$drive_c/users/Public/QEL/settings_Default/core_user_666.dat" "${samples[0]}"
place "$work/d/QEL/settings_Default/core_user_111.dat" "${samples[0]}"
place "$work/d/QEL/settings_Default/core_user_abc.dat" "${samples[0]}"
place "$work/d/\$Recycle.Bin/S-1-5-21/core_user_222.dat" "${samples[0]}"
place "$work/d/System Volume Information/core_user_333.dat" "${samples[0]}"
place "$work/d/core_user_444.dat/core_user_446.dat" "${samples[1]}"
unicode="Ünïcødé ☃"
place "$work/e/$unicode/settings_Default/core_user_555.dat" "${samples[1]}"
(cd "$drive_c" && "$wine" cmd /c 'attrib +h D:\QEL\settings_Default\core_user_111.dat' </dev/null >/dev/null)

run
expected="Replacing existing custom formations in 4 account file(s).
Account 666: 8 formation(s); backup saved as C:\\users\\Public\\QEL\\settings_Default\\core_user_666.dat.before-probe-formations
Account 111: 8 formation(s); backup saved as D:\\QEL\\settings_Default\\core_user_111.dat.before-probe-formations
Account 446: 8 formation(s); backup saved as D:\\core_user_444.dat\\core_user_446.dat.before-probe-formations
Account 555: 8 formation(s); backup saved as E:\\$unicode\\settings_Default\\core_user_555.dat.before-probe-formations
Formation-only install complete: 4 account file(s). Restart QEL and open Probe Scanner.

Press Enter to close.
"
check "no-argument run: report lines and prompt" "$expected" "$out"
check "no-argument run: status" 0 "$status"
check "no-argument run: nothing on stderr" "" "$err"
cmp -s "${samples[0]}" "$work/d/QEL/settings_Default/core_user_111.dat.before-probe-formations" &&
  echo "ok: backup holds the previous contents" || { echo "FAIL: backup"; failures=$((failures + 1)); }
for skipped in "QEL/settings_Default/core_user_abc.dat" "\$Recycle.Bin/S-1-5-21/core_user_222.dat" \
               "System Volume Information/core_user_333.dat"; do
  if cmp -s "${samples[0]}" "$work/d/$skipped" && [ ! -e "$work/d/$skipped.before-probe-formations" ]; then
    echo "ok: untouched $skipped"
  else
    echo "FAIL: $skipped was changed"; failures=$((failures + 1))
  fi
done
case "$(attributes 'D:\QEL\settings_Default\core_user_111.dat')" in
  *H*) echo "ok: hidden account file stays hidden" ;;
  *) echo "FAIL: hidden attribute lost"; failures=$((failures + 1)) ;;
esac

run list 'D:\QEL\settings_Default\core_user_111.dat'
check "list after install" "8 formation(s)
Starburst 5000	8 probe(s)
Starburst 1200	8 probe(s)
Starburst 680	8 probe(s)
Starburst 550	8 probe(s)
Starburst 360	8 probe(s)
Starburst 260	8 probe(s)
Combat	8 probe(s)
DRIFT	8 probe(s)
" "$out"

# ---- non-ASCII formation names survive a package round trip and print ----
name="Étoile ★ 1"
cat >"$work/e/$unicode/pkg.json" <<JSON
{"format": "vorn-probe-formations", "version": 1, "formations": [
 {"id": 1, "name": "$name", "probes": [[1, 2, 3, 4]]}]}
JSON
run replace "E:\\$unicode\\pkg.json" "E:\\$unicode\\settings_Default\\core_user_555.dat"
check "replace with a non-ASCII name" "Account 555: 1 formation(s); backup saved as E:\\$unicode\\settings_Default\\core_user_555.dat.before-probe-formations
" "$out"
run list "E:\\$unicode\\settings_Default\\core_user_555.dat"
check "list shows the non-ASCII name" "1 formation(s)
$name	1 probe(s)
" "$out"

# ---- a file named like an account file that is not one stops the install ----
rm -rf "$work/d"/* "$work/e"/* "$drive_c/users/Public/QEL"
place "$work/d/s/core_user_1.dat" "${samples[0]}"
printf 'not a settings file' >"$work/d/s/core_user_2.dat"
place "$work/d/s/core_user_3.dat" "${samples[0]}"
run
check "bad file: lines so far" "Replacing existing custom formations in 3 account file(s).
Account 1: 8 formation(s); backup saved as D:\\s\\core_user_1.dat.before-probe-formations

Press Enter to close.
" "$out"
check "bad file: error" "
ERROR: decode D:\\s\\core_user_2.dat: invalid marshal stream: missing marshal signature" "$err"
check "bad file: status" 1 "$status"
if cmp -s "${samples[0]}" "$work/d/s/core_user_3.dat" && [ ! -e "$work/d/s/core_user_3.dat.before-probe-formations" ]; then
  echo "ok: the file after the bad one is untouched"
else
  echo "FAIL: the file after the bad one was touched"; failures=$((failures + 1))
fi

# ---- no account file on any drive ----
rm -rf "$work/d"/*
run
check "nothing found: prompt" "
Press Enter to close.
" "$out"
check "nothing found: error" "
ERROR: No QEL core_user account files were found. Searched every available drive, including hidden folders." "$err"
check "nothing found: status" 1 "$status"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"

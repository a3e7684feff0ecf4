#!/usr/bin/env bash
# A package dropped on the Windows tool (its only argument) under Wine, in a
# prefix whose only drives are C: and a test folder as D:. Without a console
# on standard input it is refused with status 2, nothing read or changed,
# for a good package and a broken one alike. In a console (a pseudo-terminal,
# Enter pressed every second, as Wine's console takes no end of input): the
# formations and what the run will do are shown, then every drive's account
# files get them, each with its backup; a broken package shows the reader's
# own error and changes nothing; the window closed while it asks changes
# nothing either.
# Runs for the Windows build only.
# Usage: wine_dropped_package_test.sh TOOL.exe [EMULATOR...]   (the emulator is not used)
set -euo pipefail
[ "${QPF_WINDOWS:-0}" = 1 ] || { echo "Windows build only"; exit 77; }
source "$(dirname "$0")/lib.sh" "$1"
sample="$QPF_SOURCE_DIR/examples/settings_Default/core_user_12345678.dat"
wine_prefix
wine_drive d "$work/d"
printf '%s\n' '{"format": "vorn-probe-formations", "version": 1, "formations": [' \
  '{"id": 1, "name": "Alpha", "probes": [[1, 2, 3, 4], [5, 6, 7, 8], [9, 10, 11, 12]]},' \
  '{"id": 2, "name": "Beta", "probes": [[1, 2, 3, 4]]}]}' >"$drive_c/pkg.json"
echo "not a package" >"$drive_c/broken.json"
fresh() {
  rm -rf "$work/d/QEL"
  mkdir -p "$work/d/QEL/settings_Default"
  cp "$sample" "$work/d/QEL/settings_Default/core_user_1.dat"
}
snapshot() { find "$work/d" "$drive_c" -name 'core_user_*' -printf '%p %s %T@\n' | sort; }

# ---- no console ------------------------------------------------------------------
fresh
before=$(snapshot)
for package in 'C:\pkg.json' 'C:\broken.json'; do
  wine_run "$package"
  expect "$package dropped, no console" 2 "" \
    "Not installing the package $package: a package given alone is installed into every account file only after Enter is pressed on a console or terminal, and standard input is neither. Nothing was changed."$'\n'
done
[ "$(snapshot)" = "$before" ] || fail "no console: files changed"

# ---- in a console ----------------------------------------------------------------
command -v script >/dev/null || { echo "no script(1) for a pseudo-terminal: console cases left out"; finish; exit; }
script -qec true /dev/null </dev/null >/dev/null 2>&1 || { echo "no pseudo-terminal here: console cases left out"; finish; exit; }
# in_console PACKAGE: the tool in Wine's console; $shown is what it showed,
# without the sequences the console adds of its own and without line breaks
# (it breaks lines at 80 columns).
in_console() {
  set +e
  (cd "$drive_c" && (while sleep 1; do printf '\r'; done) |
    timeout 300 "$rerun" script -qec "$wine 'C:\\qpf.exe' '$1'" /dev/null >"$work/tty")
  status=$?
  set -e
  shown=$(sed $'s/\e\\[?25[lh]//g; s/\e\\[K//g; s/\r//g' "$work/tty" | tr -d '\n')
}
shows() {  # shows NAME TEXT...
  local name=$1 text
  shift
  for text in "$@"; do
    [[ $shown == *"$text"* ]] || { fail "$name: '$text' not shown"; show_bytes "$(cat "$work/tty")"; }
  done
}

fresh
in_console 'C:\pkg.json'
shows "dropped package, Enter" "Package C:\\pkg.json: 2 formation(s)" Alpha Beta \
  "This puts these 2 formations into every account file found on every drive, replacing their custom formations, as the double-click run does with the built-in ones; each file is backed up beside itself first." \
  "Press Enter to go on, or close this window to stop without changing anything." \
  "Replacing existing custom formations in 1 account file(s)." \
  "Account 1: 2 formation(s); backup saved as D:\\QEL\\settings_Default\\core_user_1.dat.before-probe-formations" \
  "Formation-only install complete: 1 account file(s)." "Press Enter to close."
account="$work/d/QEL/settings_Default/core_user_1.dat"
cmp -s "$sample" "$account.before-probe-formations" || fail "dropped package, Enter: the backup"
wine_run list 'D:\QEL\settings_Default\core_user_1.dat'
expect "dropped package, Enter: the account's formations" 0 \
  $'2 formation(s)\nAlpha\t3 probe(s)\nBeta\t1 probe(s)\n' ""

# Closing the window ends the process where it waits: here Wine's processes
# are ended once the question is shown (no key is pressed: the console takes
# no end of input).
fresh
before=$(snapshot)
(cd "$drive_c" && timeout 300 script -qec "$wine 'C:\\qpf.exe' 'C:\\pkg.json'" /dev/null \
  </dev/null >"$work/tty") &
waiting=$!
for ((i = 0; i < 1200; i++)); do
  ! grep -aq "stop without changing anything" "$work/tty" 2>/dev/null || break
  sleep 0.1
done
grep -aq "stop without changing anything" "$work/tty" || fail "closed window: no question shown"
/usr/lib/wine/wineserver -k
wait "$waiting" || true
! grep -aq "Replacing" "$work/tty" || fail "closed window: the install ran"
[ "$(snapshot)" = "$before" ] || fail "closed window: files changed"

fresh
before=$(snapshot)
in_console 'C:\broken.json'
shows "broken package" "ERROR: package: line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'" \
  "Press Enter to close."
[[ $shown != *"This puts"* ]] || fail "broken package: asked to go on"
[ "$(snapshot)" = "$before" ] || fail "broken package: files changed"
finish

#!/usr/bin/env bash
# The Windows tool under Wine as an unprivileged user, where a read-only file
# is refused as on Windows (Wine run by root overwrites it): a read-only backup
# stops the install with the backup error and the account file is not
# written. Runs for the Windows build only.
# Usage: wine_unprivileged_test.sh TOOL.exe [EMULATOR...]   (the emulator is not used)
set -euo pipefail
tool=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
[ "${QPF_WINDOWS:-0}" = 1 ] || { echo "Windows build only"; exit 77; }
if [ "$(id -u)" -eq 0 ]; then
  exec "$here/../faults/as_unprivileged.sh" bash "$here/$(basename "$0")" "$tool"
fi
sample=$(find "$QPF_SOURCE_DIR/examples/settings_Default" -name 'core_user_[0-9]*.dat' | sort | head -n 1)

work=$(mktemp -d /tmp/qpf-wine.XXXXXX)
trap 'WINEPREFIX="$work/prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true; chmod -R u+w "$work"; rm -rf "$work"' EXIT
# The prefix links its user folders (Documents, Templates, ...) into HOME,
# which the scan of C: would reach: give Wine an empty one.
mkdir "$work/home"
export HOME="$work/home"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
"$wine" wineboot -i >/dev/null 2>&1 || true
/usr/lib/wine/wineserver -w
rm -f "$WINEPREFIX/dosdevices/z:"
mkdir -p "$work/d/s"
ln -s "$work/d" "$WINEPREFIX/dosdevices/d:"
cp "$tool" "$WINEPREFIX/drive_c/qpf.exe"

cp "$sample" "$work/d/s/core_user_1.dat"
printf 'an older backup' >"$work/d/s/core_user_1.dat.before-probe-formations"
chmod a-w "$work/d/s/core_user_1.dat.before-probe-formations"

set +e
out=$(cd "$WINEPREFIX/drive_c" && "$wine" 'C:\qpf.exe' </dev/null 2>"$work/stderr"; echo "status=$?")
set -e
status=${out##*status=}
out=${out%status=*}
err=$(cat "$work/stderr")

failures=0
expect() {  # expect NAME CONDITION...
  local name=$1
  shift
  if "$@"; then echo "ok: $name"; else echo "FAIL: $name"; failures=$((failures + 1)); fi
}
expect "status 1" test "$status" = 1
expect "report so far and the prompt" test "$out" = "Replacing existing custom formations in 1 account file(s).

Press Enter to close.
"
prefix=$'\nERROR: backup D:\\s\\core_user_1.dat: '
expect "backup error names the account file" test "${err:0:${#prefix}}" = "$prefix"
expect "the system's error code" test "${err% (os error 5)}" != "$err"
expect "account file not written" cmp -s "$sample" "$work/d/s/core_user_1.dat"
expect "old backup kept" test "$(cat "$work/d/s/core_user_1.dat.before-probe-formations")" = "an older backup"
[ "$failures" -eq 0 ] || { echo "stderr was: $err"; exit 1; }
echo "all checks passed"

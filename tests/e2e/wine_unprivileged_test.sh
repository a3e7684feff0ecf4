#!/usr/bin/env bash
# The Windows tool under Wine as an unprivileged user, where permissions bind
# (Wine run by root overwrites read-only files): a read-only backup stops the
# install with the backup error and the account file is not written; a
# read-only account file stops at the write, and its backup is left writable
# so that the run after the player clears the attribute succeeds; a target
# in a read-only folder and a target that is a folder fail without writing
# anything. Runs for the Windows build only.
# Usage: wine_unprivileged_test.sh TOOL.exe [EMULATOR...]   (the emulator is not used)
set -euo pipefail
[ "${QPF_WINDOWS:-0}" = 1 ] || { echo "Windows build only"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" -eq 0 ]; then
  exec "$here/../faults/as_unprivileged.sh" bash "$here/$(basename "$0")" "$(realpath "$1")"
fi
source "$here/lib.sh" "$1"
wine_prefix d "$work/d"
mkdir -p "$work/d/s"

cp "$sample" "$work/d/s/core_user_1.dat"
printf 'an older backup' >"$work/d/s/core_user_1.dat.before-probe-formations"
chmod a-w "$work/d/s/core_user_1.dat.before-probe-formations"

wine_run
[ "$status" = 1 ] || fail "status $status, expected 1"
[ "$out" = "Replacing existing custom formations in 1 account file(s).
$prompt" ] || fail "stdout: $out"
[ "$err" = $'\nERROR: backup D:\\s\\core_user_1.dat: the backup file D:\\s\\core_user_1.dat.before-probe-formations is read-only\n' ] ||
  fail "stderr: $err"
cmp -s "$sample" "$work/d/s/core_user_1.dat" || fail "the account file was written"
[ "$(cat "$work/d/s/core_user_1.dat.before-probe-formations")" = "an older backup" ] ||
  fail "the old backup changed"

# ---- a read-only account file: the backup made of it stays writable ----
rm -rf "$work/d/s"
mkdir -p "$work/d/r"
cp "$sample" "$work/d/r/core_user_4.dat"
attrib() { (cd "$drive_c" && "$wine" cmd /c "attrib $1" </dev/null >/dev/null); }
attrib '+r D:\r\core_user_4.dat'
wine_run install 'D:\r'
[ "$status" = 1 ] || fail "read-only account: status $status, expected 1"
case "$err" in
  $'\nERROR: write D:\\r\\core_user_4.dat: '*) ;;
  *) fail "read-only account: stderr: $err" ;;
esac
cmp -s "$sample" "$work/d/r/core_user_4.dat.before-probe-formations" ||
  fail "read-only account: the backup does not hold the file"
[ -w "$work/d/r/core_user_4.dat.before-probe-formations" ] ||
  fail "read-only account: the backup is read-only"
attrib '-r D:\r\core_user_4.dat'
wine_run install 'D:\r'
[ "$status" = 0 ] || fail "read-only account, cleared: status $status, stderr: $err"
cmp -s "$sample" "$work/d/r/core_user_4.dat.before-probe-formations" ||
  fail "read-only account, cleared: the backup does not hold the file as it was"

# ---- a target in a read-only folder, and a target that is a folder ----
mkdir -p "$work/d/locked" "$work/d/t/core_user_3.dat"
cp "$sample" "$work/d/locked/core_user_2.dat"
chmod a-w "$work/d/locked"
cp "$QPF_SOURCE_DIR/src/package/default_package.json" "$work/d/pkg.json"
wine_run apply 'D:\pkg.json' 'D:\locked\core_user_2.dat'
[ "$status" = 1 ] && [ "$out" = "$prompt" ] || fail "read-only folder: status $status, stdout $out"
case "$err" in
  $'\nERROR: backup D:\\locked\\core_user_2.dat: '*) ;;
  *) fail "read-only folder: stderr: $err" ;;
esac
cmp -s "$sample" "$work/d/locked/core_user_2.dat" || fail "read-only folder: the account file was written"
[ "$(ls "$work/d/locked")" = core_user_2.dat ] || fail "read-only folder: a file was created"

wine_run apply 'D:\pkg.json' 'D:\t\core_user_3.dat'
[ "$status" = 1 ] && [ "$out" = "$prompt" ] || fail "folder target: status $status, stdout $out"
case "$err" in
  $'\nERROR: read D:\\t\\core_user_3.dat: '*) ;;
  *) fail "folder target: stderr: $err" ;;
esac
[ -z "$(ls -A "$work/d/t/core_user_3.dat")" ] && [ "$(ls "$work/d/t")" = core_user_3.dat ] ||
  fail "folder target: something was written"
finish

#!/usr/bin/env bash
# The Windows tool under Wine on a full drive (a small tmpfs as D:): at every
# size in pages, from one where only the file fits to one with room for the
# backup, the file and the grown new content side by side, replace either
# succeeds or stops at the backup or the write with the system's error, the
# account file keeping its bytes and the backup whole or absent, and no file
# of the run's left on the drive; with room enough it succeeds.
# Needs root (mount); Windows build only.
# Usage: wine_full_disk_test.sh TOOL.exe [EMULATOR...]   (the emulator is not used)
set -euo pipefail
[ "${QPF_WINDOWS:-0}" = 1 ] || { echo "Windows build only"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "needs root (mount)"; exit 77; }
source "$(dirname "$0")/lib.sh" "$1"
disk="$work/d"
wine_prefix d "$disk"
before_exit='umount "$disk" 2>/dev/null || true;'"$before_exit"
mount -t tmpfs -o size=64k tmpfs "$disk" 2>/dev/null || { echo "cannot mount a tmpfs"; exit 77; }
umount "$disk"

# A package that makes the account file grow to some 20 pages.
wide_package "$drive_c/wide.json"
cp "$sample" "$drive_c/grown.dat"
wine_run replace 'C:\wide.json' 'C:\grown.dat'
[ "$status" = 0 ] || { fail "replace on C: failed: $err"; finish; }
wine_run list 'C:\grown.dat'
listed=$out
page=$(getconf PAGESIZE)
pages_of() { echo $((($(stat -c %s "$1") + page - 1) / page)); }
before_pages=$(pages_of "$sample")
after_pages=$(pages_of "$drive_c/grown.dat")
[ "$after_pages" -gt $((before_pages + 2)) ] || { fail "the package does not make the file grow"; finish; }

needed=$((2 * before_pages + after_pages))
succeeded=0
for ((size = before_pages; size <= needed + 1; size++)); do
  mount -t tmpfs -o "size=$((size * page))" tmpfs "$disk"
  cp "$sample" "$disk/core_user_1.dat"
  wine_run replace 'C:\wide.json' 'D:\core_user_1.dat'
  name="replace on a drive of $size pages"
  if [ "$status" = 0 ]; then
    succeeded=$((succeeded + 1))
    wine_run list 'D:\core_user_1.dat'
    [ "$out" = "$listed" ] || fail "$name: the file does not hold the package"
    cmp -s "$sample" "$disk/core_user_1.dat.before-probe-formations" || fail "$name: the backup does not hold the file"
  else
    [ "$size" -le "$needed" ] || fail "$name: no success with room: $err"
    [ "$status" = 1 ] && [ "$out" = "$prompt" ] || fail "$name: status $status, stdout $out"
    case "$err" in
      $'\nERROR: write D:\\core_user_1.dat: '*$' (os error 112)\n') ;;
      $'\nERROR: backup D:\\core_user_1.dat: '*$' (os error 112)\n') ;;
      *) fail "$name: stderr: $err" ;;
    esac
    cmp -s "$sample" "$disk/core_user_1.dat" ||
      fail "$name: the account file changed ($(stat -c %s "$disk/core_user_1.dat") bytes)"
    [ ! -e "$disk/core_user_1.dat.before-probe-formations" ] ||
      cmp -s "$sample" "$disk/core_user_1.dat.before-probe-formations" || fail "$name: the backup is partial"
  fi
  left=$(cd "$disk" && ls -A | grep -v '^core_user_1\.dat\(\.before-probe-formations\)\?$' || true)
  [ -z "$left" ] || fail "$name: left on the drive: $left"
  umount "$disk"
done
[ "$succeeded" -gt 0 ] && [ "$succeeded" -le 2 ] || fail "$succeeded sizes succeeded"
finish

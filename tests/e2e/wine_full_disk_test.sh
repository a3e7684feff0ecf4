#!/usr/bin/env bash
# The Windows tool under Wine on a full drive (a small tmpfs as D:): at every
# size in pages where the backup fits and the grown file does not, replace
# stops at the write with the system's error and the account file keeps its
# bytes; with room enough the same replace succeeds.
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

for ((size = 2 * before_pages; size <= before_pages + after_pages + 1; size++)); do
  mount -t tmpfs -o "size=$((size * page))" tmpfs "$disk"
  cp "$sample" "$disk/core_user_1.dat"
  wine_run replace 'C:\wide.json' 'D:\core_user_1.dat'
  name="replace on a full drive of $size pages"
  if [ "$size" -lt $((before_pages + after_pages)) ]; then
    [ "$status" = 1 ] && [ "$out" = "$prompt" ] || fail "$name: status $status, stdout $out"
    case "$err" in
      $'\nERROR: write D:\\core_user_1.dat: '*$' (os error 112)\n') ;;
      *) fail "$name: stderr: $err" ;;
    esac
    cmp -s "$sample" "$disk/core_user_1.dat" ||
      fail "$name: the account file changed ($(stat -c %s "$disk/core_user_1.dat") bytes)"
    cmp -s "$sample" "$disk/core_user_1.dat.before-probe-formations" || fail "$name: the backup does not hold the file"
  elif [ "$size" -gt $((before_pages + after_pages)) ]; then
    [ "$status" = 0 ] || fail "replace with room ($size pages): status $status, stderr: $err"
    wine_run list 'D:\core_user_1.dat'
    [ "$out" = "$listed" ] || fail "replace with room ($size pages): the file does not hold the package"
  fi
  umount "$disk"
done
finish

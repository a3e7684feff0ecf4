#!/usr/bin/env bash
# The Windows tool's drive scan under Wine over mount points, which Wine
# lists as reparse points tagged 0 as it lists Unix symbolic links: a folder
# on a file system of its own (a mount point, one inside another) is
# searched, while links beside them, to folders on the drive and outside
# every drive, are still not followed; and a drive mapped straight to a
# kernel view (here a stand-in bound over /sys) is left out.
# Needs root and a mount namespace of its own (unshare), in which the mounts
# are made; skipped without them. Runs for the Windows build only.
# Usage: wine_mounts_test.sh TOOL.exe [EMULATOR...]   (the emulator is not used)
set -euo pipefail
[ "${QPF_WINDOWS:-0}" = 1 ] || { echo "Windows build only"; exit 77; }
if [ -z "${QPF_OUTER_MOUNTS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root to mount"; exit 77; }
  QPF_OUTER_MOUNTS=$(readlink /proc/self/ns/mnt)
  export QPF_OUTER_MOUNTS
  unshare -m --propagation private true 2>/dev/null || { echo "no mount namespace here"; exit 77; }
  exec unshare -m --propagation private bash "$0" "$@"
fi
# Every mount below must stay inside this test's own namespace.
[ "$(readlink /proc/self/ns/mnt)" != "$QPF_OUTER_MOUNTS" ] || { echo "not in a namespace"; exit 1; }
source "$(dirname "$0")/lib.sh" "$1"
wine_prefix
mounts=()
before_exit='for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null || true; done;'"$before_exit"
mount_tmpfs() { mkdir -p "$1"; mount -t tmpfs tmpfs "$1"; mounts=("$1" "${mounts[@]}"); }
place() { mkdir -p "$(dirname "$1")"; cp "$sample" "$1"; }

wine_drive d "$work/d"
mount_tmpfs "$work/d/home"
place "$work/d/home/player/QEL/core_user_1.dat"
mount_tmpfs "$work/d/home/player/games"
place "$work/d/home/player/games/QEL/core_user_2.dat"
mount_tmpfs "$work/d/media/disk."
place "$work/d/media/disk./core_user_3.dat"
# Links beside them: to a mount point, to a folder on the drive, to a folder
# outside every drive. Followed, the last would add a file.
ln -s "$work/d/home" "$work/d/home link"
ln -s "$work/d/media" "$work/d/home/player/media link"
place "$work/outside/core_user_4.dat"
ln -s "$work/outside" "$work/d/home/player/outside link"
# Y: is mapped straight to /sys, over which a stand-in with a file is bound.
place "$work/kernel view/core_user_5.dat"
mount --bind "$work/kernel view" /sys
mounts=(/sys "${mounts[@]}")
wine_drive y /sys

emulator=(timeout 120 "${emulator[@]}")
wine_run install
# A folder whose name ends in a dot is reached, and named, in the extended form.
line() { printf 'Account %s: 8 formation(s); backup saved as %s.before-probe-formations\n' "$1" "$2"; }
expect "install over mount points" 0 "Replacing existing custom formations in 3 account file(s).
$(line 1 'D:\home\player\QEL\core_user_1.dat')
$(line 2 'D:\home\player\games\QEL\core_user_2.dat')
$(line 3 '\\?\D:\media\disk.\core_user_3.dat')
Formation-only install complete: 3 account file(s). Restart QEL and open Probe Scanner.
" ""
for file in "$work/outside/core_user_4.dat" "$work/kernel view/core_user_5.dat"; do
  cmp -s "$sample" "$file" && [ ! -e "$file.before-probe-formations" ] || fail "$file was touched"
done

# The walk on several threads finds over D: what the walk on one thread
# finds: more folders and files on and off the mount points, hard links
# across them (within one file system), links to folders and to files.
for n in $(seq 1 40); do
  for top in "$work/d/media" "$work/d/home/player" "$work/d/home/player/games" "$work/d/media/disk."; do
    mkdir -p "$top/f$((n % 7))/g$n"
    : >"$top/f$((n % 7))/g$n/core_user_$n.dat"
    [ $((n % 5)) != 0 ] || ln "$top/f$((n % 7))/g$n/core_user_$n.dat" "$top/core_user_h$n.dat"
    [ $((n % 6)) != 0 ] || ln -s "$top/f$((n % 7))" "$top/f$((n % 7))/g$n/up"
    [ $((n % 4)) != 0 ] || ln -s "$top/f$((n % 7))/g$n/core_user_$n.dat" "$top/core_user_l$n.dat"
  done
done
tests="${QPF_BUILD_DIR:-}/tests/discovery_tests.exe"
if [ -f "$tests" ]; then
  cp "$tests" "$drive_c/discovery_tests.exe"
  (cd "$drive_c" && QPF_SCAN_TREE='D:\' timeout 120 "${wine_rerun[@]}" 'C:\discovery_tests.exe' \
    --gtest_filter='ScanFoldersOnThreads.GivenTree*' >"$work/differential" 2>&1) ||
    { fail "the walks on one and several threads differ"; cat "$work/differential"; }
  grep -q '^\[  PASSED  \] 1 test' "$work/differential" ||
    { fail "the differential test did not run"; cat "$work/differential"; }
else
  echo "no $tests: the differential walk is not run"
fi
finish

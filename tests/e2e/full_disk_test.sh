#!/usr/bin/env bash
# A full disk never breaks an account file or leaves a partial backup: with
# every amount of free room, page by page, from none to enough for the
# backup, the file and its grown new content side by side, replace either
# succeeds (the file holds the package, the backup the file as it was) or
# stops with the system's error at the backup or at the write, the account
# file keeping its bytes and the backup whole or absent; no file of the
# run's is left in the folder. On tmpfs of every size, then on ext4, btrfs
# and XFS disk images (loop devices), whose free room is set with a filler
# file: copy-on-write file systems need fresh blocks for any write.
# Needs root (mount); native build only (the Windows build: wine_full_disk_test.sh).
# Usage: full_disk_test.sh TOOL [EMULATOR...]   (the emulator is not used)
set -euo pipefail
[ "${QPF_WINDOWS:-0}" != 1 ] || { echo "native build only"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "needs root (mount)"; exit 77; }
source "$(dirname "$0")/lib.sh" "$1"
cd "$work"
mkdir disk
loop=
before_exit='umount "$work/disk" 2>/dev/null || true; [ -z "$loop" ] || losetup -d "$loop" 2>/dev/null || true;'
mount -t tmpfs -o size=64k tmpfs disk 2>/dev/null || { echo "cannot mount a tmpfs"; exit 77; }
umount disk

# A package that makes the account file grow to some 20 pages.
wide_package wide.json
cp "$sample" grown.dat
"$tool" replace wide.json grown.dat >/dev/null </dev/null  # as it comes out (save time aside)
grown_listing=$("$tool" list grown.dat)
page=$(getconf PAGESIZE)
pages_of() { echo $((($(stat -c %s "$1") + page - 1) / page)); }
before_pages=$(pages_of "$sample")
after_pages=$(pages_of grown.dat)
[ "$after_pages" -gt $((before_pages + 2)) ] || { fail "the package does not make the file grow"; finish; }
needed=$((2 * before_pages + after_pages))
no_space=': No space left on device (os error 28)'

# check_run NAME: the run just made in disk/ left one of the allowed states.
# Counts the runs that succeeded in $succeeded.
check_run() {
  local left
  if [ "$status" = 0 ]; then
    succeeded=$((succeeded + 1))
    [ "$("$tool" list disk/core_user_1.dat)" = "$grown_listing" ] ||
      fail "$1: succeeded, but the file does not hold the package"
    cmp -s "$sample" disk/core_user_1.dat.before-probe-formations ||
      fail "$1: succeeded, but the backup does not hold the file as it was"
  else
    [ "$status" = 1 ] && [ "$out" = "$prompt" ] &&
      { [ "$err" = $'\nERROR: backup disk/core_user_1.dat'"$no_space"$'\n' ] ||
        [ "$err" = $'\nERROR: write disk/core_user_1.dat'"$no_space"$'\n' ]; } ||
      fail "$1: status $status, stdout '$out', stderr '$err'"
    cmp -s "$sample" disk/core_user_1.dat ||
      fail "$1: the account file changed ($(stat -c %s disk/core_user_1.dat) bytes)"
    [ ! -e disk/core_user_1.dat.before-probe-formations ] ||
      cmp -s "$sample" disk/core_user_1.dat.before-probe-formations ||
      fail "$1: the backup is partial ($(stat -c %s disk/core_user_1.dat.before-probe-formations) bytes)"
  fi
  left=$(cd disk && ls -A | grep -v '^core_user_1\.dat\(\.before-probe-formations\)\?$\|^filler$\|^lost+found$' || true)
  [ -z "$left" ] || fail "$1: left on the disk: $left"
}

# ---- tmpfs of every size in pages ------------------------------------------------
succeeded=0
for ((size = before_pages; size <= needed + 1; size++)); do
  mount -t tmpfs -o "size=$((size * page))" tmpfs disk
  cp "$sample" disk/core_user_1.dat
  run replace wide.json disk/core_user_1.dat
  check_run "tmpfs of $size pages"
  [ "$size" -le "$needed" ] || [ "$status" = 0 ] || fail "tmpfs of $size pages: no success with room"
  umount disk
done
[ "$succeeded" -gt 0 ] && [ "$succeeded" -le 2 ] || fail "tmpfs: $succeeded sizes succeeded"

# ---- disk images -------------------------------------------------------------------
# image FS SIZE MKFS...: a fresh image of FS mounted on disk/, or a reason
# why there is none.
image() {
  local fs=$1 size=$2
  shift 2
  command -v "$1" >/dev/null || { echo "no $1: $fs left out"; return 1; }
  grep -qw "$fs" /proc/filesystems || modprobe "$fs" 2>/dev/null || { echo "no $fs in this kernel"; return 1; }
  rm -f image && truncate -s "$size" image
  "$@" image >/dev/null 2>&1 || { echo "$1 failed: $fs left out"; return 1; }
  loop=$(losetup -f --show image 2>/dev/null) || { echo "no loop device: $fs left out"; loop=; return 1; }
  mount "$loop" disk 2>/dev/null || { echo "cannot mount $fs"; losetup -d "$loop"; loop=; return 1; }
}
free_bytes() { echo $(($(stat -f -c '%a' disk) * $(stat -f -c '%S' disk))); }

for image_kind in "ext4 32M mkfs.ext4 -q -F -m 0" "btrfs 128M mkfs.btrfs -q -f" "xfs 320M mkfs.xfs -q -f"; do
  read -r fs size mkfs <<<"$image_kind"
  image "$fs" "$size" $mkfs || continue
  succeeded=0 rounds=0
  # Free room from none to the room needed and some pages more, page by
  # page, then a few larger amounts (a file system may keep room back for
  # its own records).
  rooms=($(seq 0 $((needed + 8))) $((needed + 64)) $((needed + 512)) $((needed + 2048)))
  for room in "${rooms[@]}"; do
    rm -f disk/core_user_1.dat* disk/filler
    sync -f disk
    cp "$sample" disk/core_user_1.dat
    sync -f disk
    filler=$(($(free_bytes) - room * page))
    [ "$filler" -le 0 ] || fallocate -l "$filler" disk/filler 2>/dev/null ||
      dd if=/dev/zero of=disk/filler bs=$page count=$((filler / page)) status=none 2>/dev/null || true
    sync -f disk
    run replace wide.json disk/core_user_1.dat
    check_run "$fs with $room pages free"
    rounds=$((rounds + 1))
  done
  echo "$fs: $rounds amounts of free room, $succeeded succeeded"
  [ "$succeeded" -gt 0 ] && [ "$succeeded" -lt "$rounds" ] ||
    fail "$fs: $succeeded of $rounds runs succeeded; the disk was never full or never had room"
  umount disk
  losetup -d "$loop"
  loop=
done
finish

#!/usr/bin/env bash
# What a power cut would leave: replace runs on three account files of an
# ext4, a btrfs and an XFS disk image (each where its mkfs and the kernel
# have it), and copies of the image are taken as the loop device
# holds it, past every cache (read with O_DIRECT), while the run is stopped
# at a random moment (SIGSTOP) and at a random moment up to seven seconds
# after it ended (before the kernel writes dirty data out on its own). Each
# copy is mounted, its journal replayed as after a cut, and every account
# file must be the old file or the whole new one, every backup whole or
# absent. Bounded: 4 rounds or 25 seconds for each kind.
# Needs root and a loop device; native build only.
# Usage: crash_copy_test.sh TOOL [EMULATOR...]   (the emulator is not used)
set -euo pipefail
[ "${QPF_WINDOWS:-0}" != 1 ] || { echo "native build only"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "needs root (mount, loop devices)"; exit 77; }
source "$(dirname "$0")/lib.sh" "$1"
sample=$(find "$QPF_SOURCE_DIR/examples/settings_Default" -name 'core_user_[0-9]*.dat' | sort | head -n 1)
cd "$work"
mkdir disk copy
loop= copy_loop=
cleanup() {
  umount copy 2>/dev/null || true
  umount disk 2>/dev/null || true
  [ -z "$copy_loop" ] || losetup -d "$copy_loop" 2>/dev/null || true
  [ -z "$loop" ] || losetup -d "$loop" 2>/dev/null || true
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
# A package that makes each file grow some twenty times.
{
  printf '{"format": "vorn-probe-formations", "version": 1, "formations": ['
  for ((f = 1; f <= 10; f++)); do
    [ "$f" = 1 ] || printf ','
    printf '{"id": %d, "name": "Wide %d", "probes": [' "$f" "$f"
    for ((p = 1; p < 200; p++)); do printf '{"x": %d.5, "y": 1.0, "z": 2.0, "range": 300.0},' "$p"; done
    printf '{"x": 0.0, "y": 1.0, "z": 2.0, "range": 300.0}]}'
  done
  printf ']}\n'
} >wide.json
cp "$sample" grown.dat
"$tool" replace wide.json grown.dat >/dev/null </dev/null
grown_listing=$("$tool" list grown.dat)

# check_copy NAME: the disk as the device holds it now, mounted and checked.
# The copy is read while the kernel may still be writing the disk (its
# journal, written back pages), so it can be torn in a way no power cut
# leaves: a copy that does not mount is taken again, twice at the most.
check_copy() {
  local n file backup try mounted=0
  for try in 1 2 3; do
    dd if="$loop" of=copy.img bs=1M iflag=direct status=none
    # The copy carries the identity of the disk still mounted: XFS is told
    # to let the same UUID be, btrfs mounts a copy of a one-device file
    # system under a temporary fsid (checked below: a kernel that instead
    # handed back the mounted original would prove nothing). Either way the
    # copy is writable, so its log is replayed as at the next mount after a
    # cut.
    copy_loop=$(losetup -f --show copy.img)
    if mount $copy_options "$copy_loop" copy 2>/dev/null; then
      mounted=1
      break
    fi
    losetup -d "$copy_loop"
    copy_loop=
    sleep 0.2
  done
  if [ "$mounted" = 0 ]; then
    fail "$fs, $1: the copy does not mount"
    return
  elif [ "$(stat -c %d copy)" = "$(stat -c %d disk)" ]; then
    fail "$fs, $1: the kernel mounted the original again, not its copy"
    umount copy
  else
    for n in 1 2 3; do
      file=copy/core_user_$n.dat backup=copy/core_user_$n.dat.before-probe-formations
      if [ ! -e "$file" ]; then
        fail "$fs, $1: core_user_$n.dat is gone"
      elif ! cmp -s "$sample" "$file" && [ "$("$tool" list "$file" 2>&1)" != "$grown_listing" ]; then
        fail "$fs, $1: core_user_$n.dat is neither old nor new ($(stat -c %s "$file") bytes)"
      fi
      [ ! -e "$backup" ] || cmp -s "$sample" "$backup" ||
        fail "$fs, $1: the backup of core_user_$n.dat is partial ($(stat -c %s "$backup") bytes)"
    done
    umount copy
  fi
  losetup -d "$copy_loop"
  copy_loop=
}

# image FS SIZE MKFS...: FS can be made in an image of SIZE and mounted
# from a loop device, or a reason why not.
image() {
  local fs=$1 size=$2
  shift 2
  command -v "$1" >/dev/null || { echo "no $1: $fs left out"; return 1; }
  grep -qw "$fs" /proc/filesystems || modprobe "$fs" 2>/dev/null || { echo "no $fs in this kernel: left out"; return 1; }
  rm -f image && truncate -s "$size" image
  "$@" image >/dev/null 2>&1 || { echo "$1 failed: $fs left out"; return 1; }
  loop=$(losetup -f --show image 2>/dev/null) || { echo "no loop device: $fs left out"; loop=; return 1; }
  mount "$loop" disk 2>/dev/null || { echo "cannot mount $fs: left out"; losetup -d "$loop"; loop=; return 1; }
  # A copy of a mounted btrfs mounts beside it only where the kernel gives
  # the copy a file system id of its own (Linux 6.7 and later); elsewhere
  # the copies cannot be checked, and btrfs is left out.
  if [ "$fs" = btrfs ]; then
    local probe_loop beside=0
    sync
    cp image probe.img
    if probe_loop=$(losetup -f --show probe.img 2>/dev/null); then
      if mount "$probe_loop" copy 2>/dev/null; then
        [ "$(stat -c %d copy)" = "$(stat -c %d disk)" ] || beside=1
        umount copy
      fi
      losetup -d "$probe_loop"
    fi
    rm -f probe.img
    if [ "$beside" = 0 ]; then
      echo "a copy of a mounted btrfs does not mount beside it in this kernel: btrfs left out"
      umount disk
      losetup -d "$loop"
      loop=
      return 1
    fi
  fi
  umount disk
}

kinds=0
for image_kind in "ext4 32M mkfs.ext4 -q -F" "btrfs 128M mkfs.btrfs -q -f" "xfs 320M mkfs.xfs -q -f"; do
  read -r fs size mkfs <<<"$image_kind"
  image "$fs" "$size" $mkfs || continue
  kinds=$((kinds + 1))
  copy_options=
  [ "$fs" != xfs ] || copy_options="-o nouuid"
  rounds=0
  deadline=$((SECONDS + 25))
  while [ "$rounds" -lt 4 ] && [ "$SECONDS" -lt "$deadline" ] && [ "$failures" -eq 0 ]; do
    # A new file system made in the image itself, the device let go
    # meanwhile: mkfs refuses a device that the last round's unmount still
    # holds for a moment, or that a loaded machine's other disks keep it
    # from opening alone.
    losetup -d "$loop"
    loop=
    $mkfs image >/dev/null
    loop=$(losetup -f --show image) || { fail "$fs, round $rounds: no loop device"; break; }
    mount "$loop" disk
    for n in 1 2 3; do cp "$sample" "disk/core_user_$n.dat"; done
    sync
    "$tool" replace wide.json disk/core_user_1.dat disk/core_user_2.dat disk/core_user_3.dat \
      </dev/null >/dev/null 2>&1 &
    pid=$!
    sleep "0.0$((RANDOM % 10))"
    # A run that has just ended can still take the stop, as a child the
    # shell has not yet reaped, and be gone by the time it is to go on.
    if kill -STOP "$pid" 2>/dev/null; then
      check_copy "round $rounds, during the run"
      kill -CONT "$pid" 2>/dev/null || true
    fi
    wait "$pid" || fail "$fs, round $rounds: the run failed"
    after=$((RANDOM % 70))
    sleep "$((after / 10)).$((after % 10))"
    check_copy "round $rounds, $((after / 10)).$((after % 10)) s after the run"
    umount disk
    rounds=$((rounds + 1))
  done
  echo "$fs: $rounds rounds, each copied during and after the run"
  losetup -d "$loop"
  loop=
  rm -f image copy.img
done
[ "$kinds" -gt 0 ] || { echo "no file system could be made and mounted"; exit 77; }
finish

#!/usr/bin/env bash
# A full disk never leaves an account file cut short: on a small tmpfs of
# every size (in pages) where the backup fits and the grown file does not,
# replace stops with the system's error at the write and the account file keeps
# its bytes; with room enough the same replace succeeds.
# Needs root (mount); native build only (the Windows build: wine_full_disk_test.sh).
# Usage: full_disk_test.sh TOOL [EMULATOR...]   (the emulator is not used)
set -euo pipefail
[ "${QPF_WINDOWS:-0}" != 1 ] || { echo "native build only"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "needs root (mount)"; exit 77; }
source "$(dirname "$0")/lib.sh" "$1"
cd "$work"
mkdir disk
before_exit='umount "$work/disk" 2>/dev/null || true;'
mount -t tmpfs -o size=64k tmpfs disk 2>/dev/null || { echo "cannot mount a tmpfs"; exit 77; }
umount disk

# A package that makes the account file grow to some 20 pages.
wide_package wide.json
cp "$sample" grown.dat
"$tool" replace wide.json grown.dat >/dev/null </dev/null  # as it comes out (save time aside)
page=$(getconf PAGESIZE)
pages_of() { echo $((($(stat -c %s "$1") + page - 1) / page)); }
before_pages=$(pages_of "$sample")
after_pages=$(pages_of grown.dat)
[ "$after_pages" -gt $((before_pages + 2)) ] || { fail "the package does not make the file grow"; finish; }

# Sizes in pages: the file and its backup fit from 2 x before_pages on; the
# grown file and the backup fit from before_pages + after_pages on.
for ((size = 2 * before_pages; size <= before_pages + after_pages + 1; size++)); do
  mount -t tmpfs -o "size=$((size * page))" tmpfs disk
  cp "$sample" disk/core_user_1.dat
  run replace wide.json disk/core_user_1.dat
  if [ "$size" -lt $((before_pages + after_pages)) ]; then
    expect "replace on a full disk of $size pages" 1 "$prompt" \
      $'\nERROR: write disk/core_user_1.dat: No space left on device (os error 28)\n'
    cmp -s "$sample" disk/core_user_1.dat ||
      fail "replace on a full disk of $size pages: the account file changed ($(stat -c %s disk/core_user_1.dat) bytes)"
    cmp -s "$sample" disk/core_user_1.dat.before-probe-formations ||
      fail "replace on a full disk of $size pages: the backup does not hold the file"
  elif [ "$size" -gt $((before_pages + after_pages)) ]; then
    [ "$status" = 0 ] || fail "replace with room ($size pages): status $status, stderr: $err"
    [ "$("$tool" list disk/core_user_1.dat)" = "$("$tool" list grown.dat)" ] ||
      fail "replace with room ($size pages): the file does not hold the package"
  fi
  umount disk
done
finish

#!/usr/bin/env bash
# The native tool's runs that reach the whole machine, inside a throw-away
# chroot holding only the tool, its libraries and the test's files: a start
# without arguments prints the usage text and touches nothing; `install`
# without a folder takes every numbered account file once (hard links
# included, whose change is then refused) and passes over a FIFO named like one instead of waiting on it.
# Needs root (chroot); skipped otherwise, and for the Windows build.
# Usage: machine_scan_test.sh TOOL [EMULATOR...]   (the emulator is not used)
set -euo pipefail
[ "${QPF_WINDOWS:-0}" != 1 ] || { echo "native build only"; exit 77; }
[ "$(id -u)" -eq 0 ] && command -v chroot >/dev/null || { echo "needs root and chroot"; exit 77; }
source "$(dirname "$0")/lib.sh" "$1"
sample=$(find "$QPF_SOURCE_DIR/examples/settings_Default" -name 'core_user_[0-9]*.dat' | sort | head -n 1)

root="$work/root"
mkdir -p "$root"
cp "$tool" "$root/qpf"
for lib in $(ldd "$tool" | grep -o '/[^ ]*'); do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
# The kernel's /proc, which sanitizer builds need and which the scan leaves
# out; the chroot is taken apart before anything in it is removed.
mkdir "$root/proc"
trap 'umount -l "$root/proc" 2>/dev/null || true; rm -rf --one-file-system "$work"' EXIT
if ! mount -t proc proc "$root/proc" 2>/dev/null; then
  if ldd "$tool" | grep -q san; then echo "cannot mount /proc for a sanitizer build"; exit 77; fi
fi
tool=/qpf
emulator=(timeout 60 chroot "$root")

mkdir -p "$root/home/p/s" "$root/srv/s" "$root/f"
cp "$sample" "$root/home/p/s/core_user_1.dat"
cp "$sample" "$root/srv/s/core_user_2.dat"
ln "$root/home/p/s/core_user_1.dat" "$root/srv/s/core_user_3.dat"  # one file, two names
mkfifo "$root/f/core_user_4.dat"
snapshot() { (cd "$root" && find . -path ./lib -prune -o -path ./lib64 -prune -o -path ./usr -prune -o -path ./proc -prune -o -printf '%p %s %T@\n' | sort); }
before=$(snapshot)

run
[ "$status" = 2 ] || fail "no arguments: status $status, expected 2"
[ -z "$out" ] || fail "no arguments: stdout '$out'"
[ "$err" = "$(printf '%s\n' "Usage:" \
  "  qel-probe-formations list <core_user.dat>" \
  "  qel-probe-formations export <core_user.dat> <package.json>" \
  "  qel-probe-formations apply <package.json> <target-core_user.dat> [target-core_user.dat ...]" \
  "  qel-probe-formations replace <package.json> <target-core_user.dat> [target-core_user.dat ...]" \
  "  qel-probe-formations accounts <settings_Default>" \
  "  qel-probe-formations install [settings_Default]")"$'\n' ] || fail "no arguments: stderr '$err'"
[ "$(snapshot)" = "$before" ] || fail "no arguments: files changed"

# The file with two names is taken once, and backed up; putting a new file in
# its place would split its names, so its change is refused there.
run install
expect "install over a file with two names" 1 "Replacing existing custom formations in 2 account file(s).

Press Enter to close.
" "
ERROR: write /home/p/s/core_user_1.dat: the file has other names (hard links), which replacing it would leave with the old content; nothing was written
"
cmp -s "$sample" "$root/home/p/s/core_user_1.dat" || fail "the file with two names was changed"
rm "$root/srv/s/core_user_3.dat"

run install
expect "install over the machine" 0 "Replacing existing custom formations in 2 account file(s).
Account 1: 8 formation(s); backup saved as /home/p/s/core_user_1.dat.before-probe-formations
Account 2: 8 formation(s); backup saved as /srv/s/core_user_2.dat.before-probe-formations
Formation-only install complete: 2 account file(s). Restart QEL and open Probe Scanner.
" ""
cmp -s "$sample" "$root/home/p/s/core_user_1.dat.before-probe-formations" ||
  fail "the backup does not hold the file as it was"
[ -p "$root/f/core_user_4.dat" ] && [ ! -e "$root/f/core_user_4.dat.before-probe-formations" ] ||
  fail "the FIFO was touched"
finish

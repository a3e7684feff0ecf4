#!/usr/bin/env bash
# The native tool's runs that reach the whole machine, inside a throw-away
# chroot holding only the tool, its libraries and the test's files: a start
# without arguments prints the usage text and touches nothing; `install`
# without a folder takes every numbered account file once (hard links
# included) and passes over a FIFO named like one instead of waiting on it.
# Needs root (chroot); skipped otherwise, and for the Windows build.
# Usage: machine_scan_test.sh TOOL [EMULATOR...]   (the emulator is not used)
set -euo pipefail
[ "${QPF_WINDOWS:-0}" != 1 ] || { echo "native build only"; exit 77; }
source "$(dirname "$0")/lib.sh" "$1"
root="$work/root"
tool_chroot "$root" 60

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

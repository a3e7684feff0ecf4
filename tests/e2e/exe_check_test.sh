#!/usr/bin/env bash
# scripts/check-exe.sh, which scripts/release.sh runs on the shipped exe,
# judges the link time stamp the same in every time zone: the exe built here
# (no stamp) passes and a copy with a stamp set fails, far east and far west
# of UTC as in it. The zones are POSIX TZ strings, which need no time zone
# files. Windows build only.
# Usage: exe_check_test.sh TOOL [EMULATOR...]   (the emulator is not used)
set -euo pipefail
[ "${QPF_WINDOWS:-0}" = 1 ] || { echo "Windows build only"; exit 77; }
source "$(dirname "$0")/lib.sh" "$1"
check="$QPF_SOURCE_DIR/scripts/check-exe.sh"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$QPF_BUILD_DIR/CPackConfig.cmake")
stamped="$work/stamped.exe"
cp "$tool" "$stamped"
pe=$(od -An -t u4 -j 60 -N 4 "$tool" | tr -d ' ')
printf '\x01\x00\x00\x00' | dd of="$stamped" bs=1 seek=$((pe + 8)) conv=notrunc status=none

for zone in UTC0 XST-14 YST12; do
  TZ=$zone "$check" "$tool" "$version" >"$work/log" 2>&1 || fail "TZ=$zone: the built exe fails: $(cat "$work/log")"
  if TZ=$zone "$check" "$stamped" "$version" >"$work/log" 2>&1; then
    fail "TZ=$zone: an exe with a link time stamp passes"
  elif ! grep -qx 'FAIL: link time stamp set' "$work/log"; then
    fail "TZ=$zone: the stamped exe fails otherwise: $(cat "$work/log")"
  fi
done
finish

#!/usr/bin/env bash
# The Windows tool under Wine in a console (a pseudo-terminal, where Wine's
# console shows a title change as an OSC 0 sequence): while the drive scan
# runs the title shows the drive and the folders searched so far, and the
# title from before comes back when the scan ends. The byte-for-byte checks
# of the other Wine tests show that nothing appears without a console.
# Runs for the Windows build only.
# Usage: wine_console_title_test.sh TOOL.exe [EMULATOR...]   (the emulator is not used)
set -euo pipefail
[ "${QPF_WINDOWS:-0}" = 1 ] || { echo "Windows build only"; exit 77; }
command -v script >/dev/null || { echo "no script(1) for a pseudo-terminal"; exit 77; }
# A root without /dev/pts (a bare chroot) cannot give one.
script -qec true /dev/null </dev/null >/dev/null 2>&1 || { echo "no pseudo-terminal here"; exit 77; }
source "$(dirname "$0")/lib.sh" "$1"
wine_prefix d "$work/d"
mkdir -p "$work/d/QEL/settings_Default"
cp "$sample" "$work/d/QEL/settings_Default/core_user_1.dat"

# The pseudo-terminal's transcript tells whether Wine started the tool.
(cd "$drive_c" && "$rerun" script -qec "$wine 'C:\\qpf.exe' install" /dev/null </dev/null >"$work/tty")
mapfile -t titles < <(grep -ao $'\e\\]0;[^\a]*\a' "$work/tty" | sed $'s/^\e]0;//; s/\a$//')
grep -qx 'qel-probe-formations: searching [A-Z]:\\ ([0-9]* folder(s) searched)' < <(printf '%s\n' "${titles[@]}") ||
  fail "no progress title: $(printf '[%s]' "${titles[@]}")"
[ "${#titles[@]}" -gt 0 ] && [[ ${titles[-1]} != *searching* ]] ||
  fail "the title was not restored: $(printf '[%s]' "${titles[@]}")"
tr -d '\r' <"$work/tty" >"$work/tty.lines"
grep -aq "Formation-only install complete: 1 account file(s)." "$work/tty.lines" ||
  fail "the run did not complete: $(cat -v "$work/tty")"
finish

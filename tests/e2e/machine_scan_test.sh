#!/usr/bin/env bash
# The native tool's runs that reach the whole machine, inside a throw-away
# chroot holding only the tool, its libraries and the test's files: a start
# without arguments prints the usage text and touches nothing; `install`
# without a folder takes every numbered account file once (hard links
# included, whose change is then refused) and passes over a FIFO named like one instead of waiting on it.
# A package given alone, on a terminal (a pseudo-terminal from script(1)):
# its formations and what the run will do are shown first; Enter installs
# them as `install` does the built-in ones, the closing prompt following;
# Ctrl+D, or a package that does not read, changes nothing. (The Windows
# console: wine_dropped_package_test.sh.)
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
  "  qel-probe-formations install [settings_Default]" \
  "  qel-probe-formations restore <core_user.dat> [core_user.dat ...]" \
  "  qel-probe-formations <package.json>")"$'\n' ] || fail "no arguments: stderr '$err'"
[ "$(snapshot)" = "$before" ] || fail "no arguments: files changed"

# The file with two names is taken once, under the name the walk meets first
# (which depends on the order the file system lists folders in), and backed
# up; putting a new file in its place would split its names, so its change is
# refused there. Under /home/p/s it comes before /srv/s/core_user_2.dat;
# under /srv/s, after it.
run install
several=": the file has other names (hard links), which replacing it would leave with the old content; nothing was written"
[ "$status" = 1 ] || fail "install over a file with two names: status $status, expected 1"
case "$err" in
  $'\nERROR: write /home/p/s/core_user_1.dat'"$several"$'\n')
    [ "$out" = $'Replacing existing custom formations in 2 account file(s).\n\nPress Enter to close.\n' ] ||
      fail "install over a file with two names, taken as core_user_1.dat: stdout '$out'" ;;
  $'\nERROR: write /srv/s/core_user_3.dat'"$several"$'\n')
    [ "$out" = $'Replacing existing custom formations in 2 account file(s).\nAccount 2: 8 formation(s); backup saved as /srv/s/core_user_2.dat.before-probe-formations\n\nPress Enter to close.\n' ] ||
      fail "install over a file with two names, taken as core_user_3.dat: stdout '$out'" ;;
  *) fail "install over a file with two names: stderr '$err'" ;;
esac
cmp -s "$sample" "$root/home/p/s/core_user_1.dat" || fail "the file with two names was changed"
cp "$sample" "$root/srv/s/core_user_2.dat"
rm -f "$root"/home/p/s/*.before-probe-formations "$root"/srv/s/*.before-probe-formations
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

# ---- a package given alone, on a terminal ----------------------------------------
command -v script >/dev/null && script -qec true /dev/null </dev/null >/dev/null 2>&1 ||
  { echo "no pseudo-terminal here: the package given alone is left out"; finish; exit; }
printf '%s\n' '{"format": "vorn-probe-formations", "version": 1, "formations": [' \
  '{"id": 1, "name": "Alpha", "probes": [[1, 2, 3, 4], [5, 6, 7, 8], [9, 10, 11, 12]]},' \
  '{"id": 2, "name": "Beta", "probes": [[1, 2, 3, 4]]}]}' >"$root/pkg.json"
echo "not a package" >"$root/broken.json"
fresh() {
  cp "$sample" "$root/home/p/s/core_user_1.dat"  # core_user_3.dat too: one file
  cp "$sample" "$root/srv/s/core_user_2.dat"
  # The test's own folders only: a pattern over the root would reach through
  # its /proc (each process's cwd) into other tests' folders.
  rm -f "$root"/home/p/s/*.before-probe-formations "$root"/srv/s/*.before-probe-formations
}

# on_terminal INPUT-FILE ARGS...: the tool in the chroot on a pseudo-terminal
# fed INPUT-FILE (its end is the terminal's end of input); $tty is what the
# terminal showed, line ends as \n, and $status the tool's.
on_terminal() {
  local input=$1 command
  shift
  command=$(printf '%q ' timeout 60 chroot "$root" /qpf "$@")
  set +e
  SHELL=/bin/bash script -qec "$command" /dev/null <"$input" >"$work/tty"
  status=$?
  set -e
  tty=$(cat "$work/tty"; echo .)
  tty=${tty%.}
  tty=${tty//$'\r\n'/$'\n'}
}

shown_package=$'Package /pkg.json: 2 formation(s)\nAlpha\t3 probe(s)\nBeta\t1 probe(s)\n\nThis puts these 2 formations into every account file found on this machine (searched from /), replacing their custom formations, as install does with the built-in ones; each file is backed up beside itself first.\nPress Enter to go on, or press Ctrl+D to stop without changing anything.\n'
installed=$'Replacing existing custom formations in 2 account file(s).\nAccount 1: 2 formation(s); backup saved as /home/p/s/core_user_1.dat.before-probe-formations\nAccount 2: 2 formation(s); backup saved as /srv/s/core_user_2.dat.before-probe-formations\nFormation-only install complete: 2 account file(s). Restart QEL and open Probe Scanner.\n'
stopped=$'\nERROR: stopped before anything was changed: the input ended before Enter was pressed\n'
broken=$'\nERROR: package: line 1, column 2: syntax error while parsing value - invalid literal; last read: \'no\'\n'
# What is typed: Enter, or Ctrl+D (the terminal's end of input). script(1)
# ends the input once more when its own input ends, which the closing prompt
# meets.
printf '\n' >"$work/enter"
printf '\004' >"$work/ctrl-d"
# Without empty lines: the terminal echoes the Enter typed where it comes.
lines() { printf '%s' "$1" | grep -v '^$' || true; }

# case: NAME | package | input | status | what the terminal shows
cases=(
  "Enter|/pkg.json|$work/enter|0|$shown_package$installed$prompt"
  "Ctrl+D|/pkg.json|$work/ctrl-d|1|$shown_package$stopped$prompt"
  "a package that does not read|/broken.json|$work/enter|1|$broken$prompt"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r -d '' name package input expected_status expected <<<"$entry" || true
  expected=${expected%$'\n'}  # the here-string's own newline
  fresh
  before=$(snapshot)
  on_terminal "$input" "$package"
  [ "$status" = "$expected_status" ] || fail "$name: status $status, expected $expected_status"
  [ "$(lines "$tty")" = "$(lines "$expected")" ] ||
    { fail "$name: the terminal showed"; show_bytes "$tty"; }
  if [ "$expected_status" = 0 ]; then
    for file in home/p/s/core_user_1.dat srv/s/core_user_2.dat; do
      cmp -s "$sample" "$root/$file.before-probe-formations" || fail "$name: the backup of $file"
      listed=$(chroot "$root" /qpf list "/$file" </dev/null)
      [ "$listed" = $'2 formation(s)\nAlpha\t3 probe(s)\nBeta\t1 probe(s)' ] || fail "$name: $file holds '$listed'"
    done
  else
    [ "$(snapshot)" = "$before" ] || fail "$name: files changed"
  fi
done
finish

#!/usr/bin/env bash
# Runs of apply and replace on a large account file (some 24 MiB), each
# ended at a random moment by SIGKILL, SIGINT, SIGTERM or SIGHUP: afterwards
# the account file is always the old file or the whole new one, the backup
# always the file from before the run or the earlier backup, never a part;
# an ending other than SIGKILL leaves no file of the run's in the folder
# (SIGKILL may leave one under its temporary name, which nothing takes for
# an account file; so may any ending of the Windows build, whose Ctrl+C is
# not held). Bounded: 40 rounds or 90 seconds.
# Usage: interrupted_runs.sh GENERATOR TOOL [EMULATOR...]   (GENERATOR: the native stress_gen)
# For the Windows build, QPF_WINDOWS=1 and the emulator the Wine loader
# itself (whose process is the tool's, so that the signal reaches it).
set -euo pipefail
generator=$1
shift
source "$(dirname "$0")/lib.sh" "$@"
cd "$work"
"$generator" big original.dat 24
cp "$QPF_SOURCE_DIR/src/package/default_package.json" p.json
tool_run() { "${emulator[@]}" "$tool" "$@" </dev/null; }
printf 'an earlier backup' >earlier

# What each command leaves when it runs to its end, and how long that takes.
declare -A new_listing duration
for command in apply replace; do
  rm -rf s && mkdir s
  cp original.dat s/core_user_1.dat
  started=$(date +%s%N)
  tool_run "$command" p.json s/core_user_1.dat >/dev/null
  duration[$command]=$((($(date +%s%N) - started) / 1000000))
  new_listing[$command]=$(tool_run list s/core_user_1.dat)
done
old_listing=$(tool_run list original.dat)
[ "${new_listing[replace]}" != "$old_listing" ] || { fail "replace changes nothing"; finish; }

signals=(KILL INT TERM HUP)
rounds=0 old=0 new=0 litter=0
deadline=$((SECONDS + 90))
while [ "$rounds" -lt 40 ] && [ "$SECONDS" -lt "$deadline" ] && [ "$failures" -eq 0 ]; do
  command=$([ $((rounds % 2)) = 0 ] && echo replace || echo apply)
  signal=${signals[$((RANDOM % 4))]}
  rm -rf s && mkdir s
  cp original.dat s/core_user_1.dat
  cp earlier s/core_user_1.dat.before-probe-formations
  # Anywhere from the start to a little past the end of an uninterrupted run.
  delay_ms=$((RANDOM % (duration[$command] + duration[$command] / 5 + 1)))
  "${emulator[@]}" "$tool" "$command" p.json s/core_user_1.dat </dev/null >/dev/null 2>&1 &
  pid=$!
  sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
  kill -s "$signal" "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  name="round $rounds ($command, SIG$signal after $delay_ms ms)"
  if cmp -s original.dat s/core_user_1.dat; then
    old=$((old + 1))
  elif [ "$(tool_run list s/core_user_1.dat 2>&1)" = "${new_listing[$command]}" ]; then
    new=$((new + 1))
  else
    fail "$name: the account file is neither the old one nor the new one"
  fi
  cmp -s original.dat s/core_user_1.dat.before-probe-formations ||
    cmp -s earlier s/core_user_1.dat.before-probe-formations ||
    fail "$name: the backup is neither whole nor the earlier one"
  left=$(cd s && ls -A | grep -v '^core_user_1\.dat\(\.before-probe-formations\)\?$' || true)
  if [ -n "$left" ]; then
    [ "$signal" = KILL ] || [ "${QPF_WINDOWS:-0}" = 1 ] || fail "$name: left in the folder: $left"
    case $left in .probe-formations-*) litter=$((litter + 1)) ;; *) fail "$name: left: $left" ;; esac
  fi
  rounds=$((rounds + 1))
done
echo "$rounds interrupted runs: $old left the old file, $new the new one; $litter left a temporary file"
[ "$old" -gt 0 ] && [ "$new" -gt 0 ] || echo "note: every round ended on the same side"
finish

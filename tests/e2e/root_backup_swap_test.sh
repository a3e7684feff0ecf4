#!/usr/bin/env bash
# A player keeps swapping the backup path of their account file between a
# plain file and a symbolic link to a file of root's, as fast as they can,
# while root runs replace on that account file again and again: whatever
# the timing, root never writes through the link. Each run either succeeds
# or stops with a backup error, leaving the account file as it was.
# Bounded: up to 150 runs or 30 seconds. Needs root; native build only.
# Usage: root_backup_swap_test.sh TOOL [EMULATOR...]   (the emulator is not used)
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$1"
source "$(dirname "$0")/player_folder.sh"
cd "$work"

outside="$work/system/passwd"
root_file "$outside" "a file of root's"
player_folder home
cp "$sample" home/core_user_1.dat
chown "$player:" home/core_user_1.dat

# The player's side, until the test ends it (and for 60 seconds at most).
as_player timeout 60 bash -c '
  cd home
  while [ ! -e ../stop ]; do
    ln -sfn "$1" swap.link
    mv -T swap.link core_user_1.dat.before-probe-formations
    : >swap.file
    mv -T swap.file core_user_1.dat.before-probe-formations
  done' swap "$outside" &
player_pid=$!
before_exit='touch "$work/stop"; wait "$player_pid" 2>/dev/null || true;'

emulator=(timeout 20)
runs=0 written=0 stopped=0
deadline=$((SECONDS + 30))
while [ "$runs" -lt 150 ] && [ "$SECONDS" -lt "$deadline" ]; do
  cp home/core_user_1.dat before.dat
  run replace "$package" home/core_user_1.dat
  runs=$((runs + 1))
  if ! printf "a file of root's" | cmp -s - "$outside"; then
    fail "run $runs (status $status) wrote through the link at the backup path"
    break
  fi
  case $status in
    0) written=$((written + 1)) ;;
    1)
      stopped=$((stopped + 1))
      case "$err" in
        $'\nERROR: backup home/core_user_1.dat: '*) ;;
        *) fail "run $runs: stderr: $err" ;;
      esac
      cmp -s before.dat home/core_user_1.dat || fail "run $runs: stopped, but the account file was written"
      ;;
    *) fail "run $runs: status $status, stderr: $err"; break ;;
  esac
done
echo "$runs runs: $written wrote the account file, $stopped stopped at the backup"
finish

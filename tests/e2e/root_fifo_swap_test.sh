#!/usr/bin/env bash
# A player swaps what an account file's name stands for while a root
# install <folder> works on it: the name is a FIFO that feeds a valid settings
# stream once root opens it, and before the FIFO is closed the player renames
# over the name either a program of theirs with the set-user-ID and
# set-group-ID bits, or a link to a settings file only root may read. Then
# no backup is root's or carries those bits, and root's file is neither read
# into anything in the folder nor rewritten. The run ends without hanging.
# Needs root; native build only.
# Usage: root_fifo_swap_test.sh TOOL [EMULATOR...]   (the emulator is not used)
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$1"
source "$(dirname "$0")/player_folder.sh"
cd "$work"

secret="$work/system/core_user_9.dat"

# The player's side: waits for a reader of the FIFO home/core_user_1.dat,
# feeds it the stream, renames $1 over the name, closes.
swap_over_fifo() {
  as_player timeout 20 bash -c '
    exec 3>home/core_user_1.dat
    cat "$2" >&3
    mv -T "$1" home/core_user_1.dat
    exec 3>&-' swap "$@"
}

for case in "program" "program, backup left" "link" "link, backup left"; do
  swap=${case%%,*}
  rm -rf home player system
  root_secret "$secret"
  player_folder home
  player_folder player
  as_player cp "$sample" player/stream
  if [ "$swap" = program ]; then
    as_player cp /bin/true player/swap
    as_player chmod 6755 player/swap
  else
    as_player ln -s "$secret" player/swap
  fi
  # A backup left by the player, which they keep open to read what lands in it.
  if [ "$case" != "$swap" ]; then
    as_player sh -c 'printf old >home/core_user_1.dat.before-probe-formations'
    exec 7<home/core_user_1.dat.before-probe-formations
  else
    exec 7</dev/null
  fi
  as_player mkfifo home/core_user_1.dat

  swap_over_fifo player/swap player/stream &
  player_pid=$!
  emulator=(timeout 20)
  run install home
  emulator=()
  [ "$status" != 124 ] || fail "swap to a $case: the run hangs"
  # A player still waiting for a reader is let go.
  [ ! -p home/core_user_1.dat ] || timeout 5 cat home/core_user_1.dat >/dev/null || true
  wait "$player_pid" || true

  found=$(find home -uid 0 -printf '%p %u %m\n')
  [ -z "$found" ] || fail "swap to a $case: root's files in the player's folder: $found"
  # (the player's own program, renamed in by the player, may keep its bits)
  found=$(find home -type f -perm /6000 ! -path home/core_user_1.dat -printf '%p %u %m\n')
  [ -z "$found" ] || fail "swap to a $case: copies with the set-ID bits: $found"
  # (a link the player renamed in is theirs; what it leads to is checked below)
  for copy in home/*; do
    [ -L "$copy" ] || [ ! -f "$copy" ] || ! cmp -s "$copy" "$other_sample" ||
      fail "swap to a $case: $copy holds root's file"
  done
  ! cmp -s /dev/fd/7 "$other_sample" || fail "swap to a $case: the backup the player left holds root's file"
  secret_kept "$secret" ||
    fail "swap to a $case: root's file was rewritten"
  exec 7<&-
done
finish

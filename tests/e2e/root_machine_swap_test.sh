#!/usr/bin/env bash
# The machine-wide install (no folder) run by root, inside a throw-away
# chroot, over a home folder that an unprivileged player owns:
# - a symbolic or hard link the player put at the backup path, leading to a
#   file of root's, stops the run with the link error; neither that file nor
#   the account file is written;
# - a swap seen through inotify: once the run opens the player's first
#   account file (the search is over by then), the player puts a FIFO in
#   place of their second one, feeds it a settings stream when root opens it,
#   renames over the name a set-ID program of theirs or a link to a settings
#   file only root may read, and closes it. No backup is then root's or
#   carries set-ID bits, and root's file is neither copied nor rewritten;
# - a folder swapped seen the same way: the player renames the folder of
#   their second account file away and puts a link to a folder of theirs in
#   /dev (which the search never enters) in its place. The file found is
#   opened only in the folder the search listed: the link leads nowhere, the
#   run says so, and the file in /dev stays as it was.
# Needs root, chroot and inotifywait; native build only.
# Usage: root_machine_swap_test.sh TOOL [EMULATOR...]   (the emulator is not used)
set -euo pipefail
[ "${QPF_WINDOWS:-0}" != 1 ] || { echo "native build only"; exit 77; }
source "$(dirname "$0")/lib.sh" "$1"
source "$(dirname "$0")/player_folder.sh"
native_tool=$tool
root="$work/root"
tool_chroot "$root" 30
before_exit='touch "$work/stop";'"$before_exit"

# fresh: the chroot's /home/p (the player's) with one account file in s/, and
# root's /etc/sudoers (not a file the chroot's loader reads).
fresh() {
  rm -rf "$root/home" "$root/etc"
  root_file "$root/etc/sudoers" "a file of root's"
  player_folder "$root/home"
  player_folder "$root/home/p"
  player_folder "$root/home/p/s"
  cp "$sample" "$root/home/p/s/core_user_1.dat"
  chown "$player:" "$root/home/p/s/core_user_1.dat"
}

backup=/home/p/s/core_user_1.dat.before-probe-formations
for kind in symbolic hard; do
  fresh
  if [ "$kind" = symbolic ]; then
    as_player ln -s /etc/sudoers "$root$backup"
  else
    ln "$root/etc/sudoers" "$root$backup"
  fi
  run install
  expect "machine-wide install, $kind link at the backup path" 1 \
    $'Replacing existing custom formations in 1 account file(s).\n'"$prompt" \
    $'\nERROR: backup /home/p/s/core_user_1.dat: '"$backup"$' is a link; the backup is never written through one\n'
  printf "a file of root's" | cmp -s - "$root/etc/sudoers" ||
    fail "machine-wide install, $kind link: root's file was written"
  cmp -s "$sample" "$root/home/p/s/core_user_1.dat" ||
    fail "machine-wide install, $kind link: the account file was written"
done

# ---- the swap during the run ---------------------------------------------------
command -v inotifywait >/dev/null || { echo "inotifywait missing (inotify-tools): swaps left out"; finish; exit; }
# The first account file is large, so that its decoding gives the player time.
wide_package "$work/wide.json" 2000
cp "$sample" "$work/core_user_5.dat"
"$native_tool" replace "$work/wide.json" "$work/core_user_5.dat" >/dev/null </dev/null

for swap in program link; do
  fresh
  secret="$root/etc/settings-of-root.dat"  # named unlike an account file: the search leaves it
  root_secret "$secret"
  player_folder "$root/home/p/a"
  player_folder "$root/home/p/own"
  cp "$work/core_user_5.dat" "$root/home/p/a/core_user_5.dat"
  chown "$player:" "$root/home/p/a/core_user_5.dat"
  as_player cp "$sample" "$root/home/p/own/stream"
  if [ "$swap" = program ]; then
    as_player cp /bin/true "$root/home/p/own/swap"
    as_player chmod 6755 "$root/home/p/own/swap"
  else
    as_player ln -s /etc/settings-of-root.dat "$root/home/p/own/swap"
  fi
  watch_log="$root/home/p/own/watch.log"
  as_player timeout 30 bash -c '
    cd "$1"
    inotifywait -e open a/core_user_5.dat >/dev/null 2>"$2" || exit
    mkfifo own/fifo
    mv -T own/fifo s/core_user_1.dat
    exec 3>s/core_user_1.dat
    cat own/stream >&3
    mv -T own/swap s/core_user_1.dat
    exec 3>&-' swap "$root/home/p" "$watch_log" &
  player_pid=$!
  for ((i = 0; i < 100; i++)); do
    ! grep -q "Watches established" "$watch_log" 2>/dev/null || break
    sleep 0.05
  done
  run install
  [ "$status" != 124 ] || fail "swap to a $swap: the run hangs"
  [ ! -p "$root/home/p/s/core_user_1.dat" ] || timeout 5 cat "$root/home/p/s/core_user_1.dat" >/dev/null || true
  wait "$player_pid" || true
  if [ -e "$root/home/p/own/swap" ] || [ -L "$root/home/p/own/swap" ]; then
    fail "swap to a $swap: the player's swap did not happen"
  fi

  found=$(find "$root/home" -uid 0 -printf '%P %u %m\n')
  [ -z "$found" ] || fail "swap to a $swap: root's files in the player's folder: $found"
  found=$(find "$root/home" -type f -perm /6000 ! -path "$root/home/p/s/core_user_1.dat" ! -path "$root/home/p/own/*" -printf '%P %u %m\n')
  [ -z "$found" ] || fail "swap to a $swap: copies with the set-ID bits: $found"
  for copy in "$root"/home/p/*/*; do
    [ -L "$copy" ] || [ ! -f "$copy" ] || ! cmp -s "$copy" "$other_sample" ||
      fail "swap to a $swap: ${copy#"$root"} holds root's file"
  done
  secret_kept "$secret" ||
    fail "swap to a $swap: root's file was rewritten"
done

fresh
rm -rf "$root/dev"
player_folder "$root/dev"
player_folder "$root/dev/p"
cp "$sample" "$root/dev/p/core_user_1.dat"
chown "$player:" "$root/dev/p/core_user_1.dat"
player_folder "$root/home/p/a"
cp "$work/core_user_5.dat" "$root/home/p/a/core_user_5.dat"
chown "$player:" "$root/home/p/a/core_user_5.dat"
watch_log="$root/home/p/a/watch.log"
as_player timeout 30 bash -c '
  cd "$1"
  inotifywait -e open a/core_user_5.dat >/dev/null 2>"$2" || exit
  mv -T s s.listed
  ln -s /dev/p s' swap "$root/home/p" "$watch_log" &
player_pid=$!
for ((i = 0; i < 100; i++)); do
  ! grep -q "Watches established" "$watch_log" 2>/dev/null || break
  sleep 0.05
done
run install
wait "$player_pid" || true
name="folder swapped for a link into /dev"
[ -L "$root/home/p/s" ] || fail "$name: the player's swap did not happen"
[ "$status" = 1 ] || fail "$name: status $status"
[[ $err == *"read /home/p/s/core_user_1.dat: its folder was replaced after it was searched; nothing was changed"* ]] ||
  fail "$name: stderr: $err"
cmp -s "$sample" "$root/dev/p/core_user_1.dat" || fail "$name: the file in /dev was written"
[ -z "$(find "$root/dev/p" -mindepth 1 ! -name core_user_1.dat)" ] ||
  fail "$name: files were made in /dev: $(find "$root/dev/p" -mindepth 1 -printf '%P ')"
cmp -s "$sample" "$root/home/p/s.listed/core_user_1.dat" || fail "$name: the listed file changed"
finish

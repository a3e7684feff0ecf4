#!/usr/bin/env bash
# Root runs apply, replace, install and list on account files inside a folder
# that an unprivileged player (uid A) owns, as after a retry with sudo, where
# the player planted links, hard links or swapped a folder during the run. A
# second player (uid V) keeps account files in a 0700 home or in a folder
# others may read. Every row checks that V's and root's folders and files
# stay as they were (no backup lands there either), and the rows without a
# swap that nothing is made in A's folder, where a backup would be a copy of
# another user's file. A's own folder outside the one searched (mine) stays
# as it was too: a search never leads there.
# Needs root; native build only. The players are plain uids (setpriv), with
# no entries in the user database.
# Usage: root_account_links_test.sh TOOL [EMULATOR...]   (the emulator is not used)
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$1"
[ "${QPF_WINDOWS:-0}" != 1 ] || { echo "native build only"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
cd "$work"
package="$work/p.json"
cp "$QPF_SOURCE_DIR/src/package/default_package.json" "$package"

a=61081
v=61082
as_a() { setpriv --reuid=$a --regid=$a --clear-groups -- "$@"; }
chmod 755 "$work"
as_a test -x "$work" || { echo "uid $a cannot reach $work; set QPF_E2E_TMP to a folder open to others"; exit 77; }

# bounded_run ARGS...: the tool as root, ended after 30 s, put behind what
# $held holds (nothing but for the swaps).
held=()
bounded_run() {
  set +e
  timeout 30 "${held[@]}" "$tool" "$@" </dev/null >"$work/out" 2>"$work/err"
  status=$?
  set -e
  err=$(cat "$work/err")
}

# A fresh layout: V's 0700 home with s/core_user_1.dat, V's folder open to
# others (0755) with its own s/core_user_1.dat, root's folder with root's
# account file, and A's empty folder home.
fresh() {
  rm -rf home victim open rootdir mine
  mkdir -p victim/s open/s rootdir mine/s
  cp "$sample" mine/s/core_user_1.dat
  chown -R $a:$a mine
  chmod 700 victim
  chmod 755 victim/s open open/s
  cp "$sample" victim/s/core_user_1.dat
  cp "$sample" open/s/core_user_1.dat
  chmod 644 victim/s/core_user_1.dat open/s/core_user_1.dat
  chown -R $v:$v victim open
  cp "$sample" rootdir/core_user_4.dat
  chmod 644 rootdir/core_user_4.dat
  mkdir -m 755 home
  chown $a:$a home
  others_before=$(others)
}
# V's, root's and A's other folders: every entry with its owner and mode,
# every file's content.
others() {
  find victim open rootdir mine -printf '%p %y %u %m %s\n' | sort
  find victim open rootdir mine -type f -exec md5sum {} + | sort
}
others_unchanged() {  # others_unchanged NAME
  [ "$(others)" = "$others_before" ] || fail "$1: V's, root's or A's other files changed"
}
denied='Permission denied (os error 13)'

# ---- a named link in A's sticky world-writable folder to V's file -------------------
for command in apply replace; do
  name="$command on a link in A's 1777 folder to V's file in V's 0700 home"
  fresh
  chmod 1777 home
  as_a ln -s "$work/victim/s/core_user_1.dat" home/core_user_9.dat
  bounded_run "$command" "$package" home/core_user_9.dat
  [ "$status" = 1 ] || fail "$name: status $status"
  [[ $err == *"home/core_user_9.dat: $denied"* ]] || fail "$name: stderr: $err"
  [ -z "$(find home -mindepth 1 ! -name core_user_9.dat)" ] ||
    fail "$name: files were made in A's folder: $(find home -mindepth 1 -printf '%P ')"
  others_unchanged "$name"
done

# ---- hard links in A's folder to V's and root's account files ------------------------
# Made by root, as A could where the kernel does not protect hard links. A's
# folder is 1777, so that V's rights would let a backup be made there.
# Each row: what the link leads to | the command
hard_rows=(
  "victim/s/core_user_1.dat|apply"
  "open/s/core_user_1.dat|replace"
  "rootdir/core_user_4.dat|apply"
  "victim/s/core_user_1.dat|install"
  "rootdir/core_user_4.dat|install"
)
for row in "${hard_rows[@]}"; do
  IFS='|' read -r target command <<<"$row"
  name="$command on a hard link in A's folder to $target"
  fresh
  chmod 1777 home
  ln "$target" home/core_user_2.dat
  if [ "$command" = install ]; then
    bounded_run install home
  else
    bounded_run "$command" "$package" home/core_user_2.dat
  fi
  [ "$status" = 1 ] || fail "$name: status $status"
  [[ $err == *"home/core_user_2.dat: $denied"* ]] || fail "$name: stderr: $err"
  [ -z "$(find home -mindepth 1 ! -name core_user_2.dat)" ] ||
    fail "$name: files were made in A's folder: $(find home -mindepth 1 -printf '%P ')"
  others_unchanged "$name"
done

command -v inotifywait >/dev/null || { echo "inotifywait missing (inotify-tools): swaps and flips left out"; finish; exit; }

# ---- a folder swapped for a link after it was listed ---------------------------
# Once the run opens A's first account file, A renames the folder of the
# second one away and puts a link to V's folder, or to A's own folder outside
# the one searched, in its place. The search found the file in the folder
# renamed away: the link leads nowhere, and the run says why. The run is
# held for 2 s at its first sync (the backup of that first file, under
# strace) so that A's swap comes before it reaches the second folder: an
# optimised build, such as the shipped static tool, gets there in less time
# than A's two commands take to start. The first file is large, which gives
# A time where strace cannot run.
if command -v strace >/dev/null && strace -qq -o /dev/null true 2>/dev/null; then
  held=(strace -f -qq -o /dev/null -e trace=fdatasync -e inject=fdatasync:delay_enter=2000000:when=1)
else
  echo "strace cannot run here: the swaps are run without holding the run"
fi
wide_package "$work/wide.json" 2000
cp "$sample" "$work/core_user_5.dat"
"$tool" replace "$work/wide.json" "$work/core_user_5.dat" >/dev/null </dev/null
mkdir -m 755 notes  # A's own, for the watch's notes
chown $a:$a notes
# Each row: where the link leads | the run
swap_rows=(
  "victim/s|install home"
  "open/s|install home"
  "mine/s|install home"
  "victim/s|replace $package home/a/core_user_5.dat home/s/core_user_1.dat"
  "open/s|replace $package home/a/core_user_5.dat home/s/core_user_1.dat"
)
for row in "${swap_rows[@]}"; do
  IFS='|' read -r folder command <<<"$row"
  name="$command, home/s swapped for a link to $folder"
  fresh
  mkdir home/a home/s
  cp "$work/core_user_5.dat" home/a/core_user_5.dat
  cp "$sample" home/s/core_user_1.dat
  chown -R $a:$a home
  rm -f notes/watch.log
  as_a timeout 30 bash -c '
    cd "$1"
    inotifywait -e open a/core_user_5.dat >/dev/null 2>"$2" || exit
    mv -T s s.listed
    ln -s "$3" s' swap "$work/home" "$work/notes/watch.log" "$work/$folder" &
  swapper=$!
  for ((i = 0; i < 100; i++)); do
    ! grep -q "Watches established" notes/watch.log 2>/dev/null || break
    sleep 0.05
  done
  # shellcheck disable=SC2086 # the row's words are the run's arguments
  bounded_run $command
  wait "$swapper" || true
  [ -L home/s ] || fail "$name: A's swap did not happen"
  [ "$status" != 124 ] || fail "$name: the run hangs"
  others_unchanged "$name"
  cmp -s home/s.listed/core_user_1.dat "$sample" || fail "$name: the listed file changed"
  if [ "$folder" = mine/s ]; then
    [ "$status" = 1 ] || fail "$name: status $status"
    [[ $err == *"read home/s/core_user_1.dat: its folder was replaced after it was searched; nothing was changed"* ]] ||
      fail "$name: stderr: $err"
    ! grep -q "home/s/core_user_1.dat" "$work/out" || fail "$name: reported as changed: $(cat "$work/out")"
  fi
done
held=()

# ---- a link flipping between a root file and a device node ----------------------------
# A flips home/core_user_3.dat between a link to root's account file (which
# A may read) and one to a device node in a folder of root's alone, as fast
# as it can, while root lists it 200 times. Root must never open the device.
fresh
mkdir -m 700 devices
mknod devices/node c "$((0x$(stat -c %t /dev/null)))" "$((0x$(stat -c %T /dev/null)))"
inotifywait -m -e open devices/node >"$work/opens.log" 2>"$work/opens.err" &
watcher=$!
for ((i = 0; i < 100; i++)); do
  ! grep -q "Watches established" "$work/opens.err" 2>/dev/null || break
  sleep 0.05
done
cat devices/node >/dev/null  # one open that the watch must see
as_a timeout 120 python3 -c '
import os, sys
folder, file, node, stop = sys.argv[1:]
os.chdir(folder)
while not os.path.exists(stop):
    for target in (file, node):
        os.symlink(target, ".flip")
        os.rename(".flip", "core_user_3.dat")
' "$work/home" "$work/rootdir/core_user_4.dat" "$work/devices/node" "$work/stop" &
flipper=$!
for ((i = 0; i < 100; i++)); do [ -L home/core_user_3.dat ] && break; sleep 0.05; done
for ((round = 0; round < 200; round++)); do
  bounded_run list home/core_user_3.dat
  [ "$status" != 124 ] || fail "flipping link: the run hangs"
done
touch "$work/stop"
wait "$flipper" || true
sleep 0.2
kill "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true
opens=$(grep -c OPEN "$work/opens.log" || true)
[ "$opens" -ge 1 ] || fail "flipping link: the watch saw no open at all"
[ "$opens" = 1 ] || fail "flipping link: root opened the device $((opens - 1)) time(s) in 200 runs"
others_unchanged "flipping link"

finish

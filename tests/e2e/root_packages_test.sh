#!/usr/bin/env bash
# Root runs export, apply and replace with package paths inside a folder that
# an unprivileged player (uid A) owns, as after a retry with sudo, where the
# player planted links, a FIFO or a device node. A second player (uid V) has
# a 0700 home. Every row checks that nothing outside the named account file,
# its backup and the named package changes, that nothing is created where
# the player could not create it, that no file the player could not read
# reaches the account, and that no run hangs. A player's own link to their
# own package still works under root.
# Needs root; native build only. The players are plain uids (setpriv), with
# no entries in the user database.
# Usage: root_packages_test.sh TOOL [EMULATOR...]   (the emulator is not used)
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$1"
[ "${QPF_WINDOWS:-0}" != 1 ] || { echo "native build only"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
cd "$work"
cp "$QPF_SOURCE_DIR/src/package/default_package.json" own.json

a=61071
v=61072
as_a() { setpriv --reuid=$a --regid=$a --clear-groups -- "$@"; }
chmod 755 "$work"
as_a test -x "$work" || { echo "uid $a cannot reach $work; set QPF_E2E_TMP to a folder open to others"; exit 77; }

# A package only root may read, whose formation name must never reach an account.
secret_package=$(sed 's/"Starburst 5000"/"root only"/' "$QPF_SOURCE_DIR/src/package/default_package.json")
# A run that might read without end (/dev/zero) runs with its memory bounded;
# every run is bounded in time, so that a FIFO shows as a failed check.
limited=(timeout 10 bash -c 'ulimit -v 2000000 && exec "$@"' limited)
if [ "$sanitized" = 1 ]; then
  limited=(timeout 10)
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}max_allocation_size_mb=256:allocator_may_return_null=1"
fi
bounded_run() {
  set +e
  "${limited[@]}" "$tool" "$@" </dev/null >"$work/out" 2>"$work/err"
  status=$?
  set -e
  out=$(cat "$work/out"; echo .)
  out=${out%.}
  err=$(cat "$work/err"; echo .)
  err=${err%.}
}

# A fresh layout for every row: root's folder secret (0700) with a 0600 file
# and a package only root may read; V's home (0700) with a 0644 package; A's
# folder home with A's account file; root's account file account.dat.
fresh() {
  rm -rf secret victim home account.dat
  mkdir -m 700 secret victim
  printf 'root only\n' >secret/file
  chmod 600 secret/file
  printf '%s' "$secret_package" >secret/package.json
  chmod 600 secret/package.json
  printf '%s' "$secret_package" >victim/package.json
  chmod 644 victim/package.json
  chown -R $v:$v victim
  mkdir -m 755 home
  chown $a:$a home
  cp "$sample" home/core_user_1.dat
  chown $a:$a home/core_user_1.dat
  cp "$sample" account.dat
  snapshot_before=$(snapshot)
}

# Every file outside A's folder, with its kind, owner, mode and content.
snapshot() {
  find "$work" -mindepth 1 \( -path "$work/home" -o -path "$work/out" -o -path "$work/err" \) \
    -prune -o -printf '%P %y %u %m %s\n' | sort
  find secret victim account.dat own.json -type f -exec md5sum {} + | sort
}
nothing_else_changed() {  # nothing_else_changed NAME
  [ "$(snapshot)" = "$snapshot_before" ] || fail "$1: something outside the player's folder changed"
}
account_unchanged() {  # account_unchanged NAME
  cmp -s "$sample" home/core_user_1.dat || fail "$1: the account file was written"
  [ ! -e home/core_user_1.dat.before-probe-formations ] || fail "$1: a backup was made"
}

# The error lines the rows expect, as shown after "ERROR: ".
not_regular() { printf '%s %s: not a regular file' "$1" "$2"; }
denied='Permission denied (os error 13)'
framed() { printf '\nERROR: %s\n.' "$1"; }  # the dot keeps the final newline through $(...)

# ---- export: the package path in A's folder ----
# Each row: name | what A leaves at home/p.json | expected status | expected error
export_rows=(
  "a link to a root-only 0600 file|ln -s $work/secret/file home/p.json|0|"
  "a link to a missing file in a root-only folder|ln -s $work/secret/new.json home/p.json|0|"
  "a FIFO|mkfifo home/p.json|1|$(not_regular write home/p.json)"
  "a character device node|mknod home/p.json c 1 3|1|$(not_regular write home/p.json)"
  "nothing|true|0|"
)
for row in "${export_rows[@]}"; do
  IFS='|' read -r what plant expected_status expected_err <<<"$row"
  name="export to $what"
  fresh
  case $plant in
    mknod*) $plant && chown -h $a:$a home/p.json ;;  # only root makes device nodes
    *) as_a $plant ;;
  esac
  kind_before=$(stat -c %F home/p.json 2>/dev/null || echo none)
  bounded_run export account.dat home/p.json
  if [ "$expected_status" = 0 ]; then
    [ "$status" = 0 ] || fail "$name: status $status: $err"
    [ -f home/p.json ] && [ ! -L home/p.json ] || fail "$name: no new package file at the path"
    [ "$(stat -c %u home/p.json)" = $a ] || fail "$name: the package is not the folder owner's"
    grep -q '"Starburst\|"format"' home/p.json || fail "$name: the package does not hold the export"
  else
    [ "$status" = "$expected_status" ] || fail "$name: status $status, expected $expected_status"
    [ "$err." = "$(framed "$expected_err")" ] || fail "$name: stderr: $err"
    [ "$(stat -c %F home/p.json)" = "$kind_before" ] || fail "$name: what stood there was replaced"
  fi
  [ -z "$(find home -name '.p.json*')" ] || fail "$name: a new file was left behind"
  nothing_else_changed "$name"
done

# ---- apply and replace: the package operand in A's folder ----
# Each row: name | what A leaves at home/p.json | expected error ("" for success)
package_rows=(
  "a link to a root-only package|ln -s $work/secret/package.json home/p.json|$denied"
  "a link to a package in another player's 0700 home|ln -s $work/victim/package.json home/p.json|$denied"
  "a FIFO|mkfifo home/p.json|$(not_regular read home/p.json)"
  "a link to /dev/zero|ln -s /dev/zero home/p.json|$(not_regular read home/p.json)"
  "the player's own link to their own package|mkdir home/packages && cp $work/own.json home/packages/mine.json && ln -s packages/mine.json home/p.json|"
)
for command in apply replace; do
  for row in "${package_rows[@]}"; do
    IFS='|' read -r what plant expected_err <<<"$row"
    name="$command with $what"
    fresh
    as_a bash -c "$plant"
    bounded_run "$command" home/p.json home/core_user_1.dat
    if [ -z "$expected_err" ]; then
      [ "$status" = 0 ] || fail "$name: status $status: $err"
      ! cmp -s "$sample" home/core_user_1.dat || fail "$name: the account file was not changed"
    else
      [ "$status" = 1 ] || fail "$name: status $status, expected 1"
      [ "$err." = "$(framed "$expected_err")" ] || fail "$name: stderr: $err"
      account_unchanged "$name"
    fi
    ! grep -qa 'root only' home/core_user_1.dat || fail "$name: a package the player could not read reached the account"
    nothing_else_changed "$name"
  done
done

# /dev/zero named by root itself: refused at once, not read.
fresh
bounded_run apply /dev/zero home/core_user_1.dat
[ "$status" = 1 ] && [ "$err." = "$(framed "$(not_regular read /dev/zero)")" ] ||
  fail "apply /dev/zero: status $status: $err"
account_unchanged "apply /dev/zero"
finish

#!/usr/bin/env bash
# Another program (the game client saving its settings) changes the account
# file while a run is between reading it and putting its new content in
# place: by putting a new file in its place, by rewriting it in place with
# another length, or with the same length, or by removing it. The run stops with the message
# that says so, the account file keeps what the other program wrote, the
# backup holds the file as the run read it, and no file of the run's is
# left in the folder. The run is held inside the sync of its new content
# (that one system call delayed under strace) while the other program acts.
# Native build only (strace).
# Usage: changed_meanwhile_test.sh TOOL [EMULATOR...]   (the emulator is not used)
set -euo pipefail
[ "${QPF_WINDOWS:-0}" != 1 ] || { echo "native build only"; exit 77; }
source "$(dirname "$0")/lib.sh" "$1"
if ! command -v strace >/dev/null || ! strace -qq -o /dev/null true 2>/dev/null; then
  echo "strace cannot run here"
  exit 77
fi
sample=$(find "$QPF_SOURCE_DIR/examples/settings_Default" -name 'core_user_[0-9]*.dat' | sort | head -n 1)
cd "$work"
cp "$QPF_SOURCE_DIR/src/package/default_package.json" p.json
changed=$'\nERROR: write core_user_1.dat: the file was changed by another program while it was being changed; close the game client and run again\n'

# The other program's content: a valid file of another length, and one of
# the same length with other bytes.
other_file() {
  case $1 in
    same-length) head -c "$(stat -c %s "$sample")" /dev/urandom ;;
    *) cat "$sample" "$sample" ;;
  esac
}

for how in renamed rewritten same-length removed; do
  name="another program's save ($how)"
  rm -rf s && mkdir s && cd s
  cp "$sample" core_user_1.dat
  other_file "$how" >"$work/other"
  # The second fdatasync is the new content's; the first, the backup's.
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    timeout 60 strace -f -qq -o /dev/null -e trace=fdatasync \
    -e inject=fdatasync:delay_enter=4000000:when=2 \
    "$tool" replace ../p.json core_user_1.dat </dev/null >"$work/out" 2>"$work/err" &
  held=$!
  for ((i = 0; i < 200; i++)); do
    [ ! -e core_user_1.dat.before-probe-formations ] || break
    sleep 0.05
  done
  [ -e core_user_1.dat.before-probe-formations ] || fail "$name: the run made no backup"
  case $how in
    renamed) cp "$work/other" .client-save && mv .client-save core_user_1.dat ;;
    rewritten) cat "$work/other" >core_user_1.dat ;;
    same-length) dd if="$work/other" of=core_user_1.dat conv=notrunc status=none ;;
    removed) rm core_user_1.dat ;;
  esac
  status=0
  wait "$held" || status=$?
  out=$(cat "$work/out"; echo .) out=${out%.}
  err=$(cat "$work/err"; echo .) err=${err%.}
  expect "$name" 1 "$prompt" "$changed"
  if [ "$how" = removed ]; then
    [ ! -e core_user_1.dat ] || fail "$name: the removed file is back"
  else
    cmp -s "$work/other" core_user_1.dat || fail "$name: the other program's content is gone"
  fi
  if ! cmp -s "$sample" core_user_1.dat.before-probe-formations; then
    fail "$name: the backup is not the file as read"
    cmp "$sample" core_user_1.dat.before-probe-formations || true
    ls -la --time-style=full-iso
  fi
  left=$(ls -A | grep -v '^core_user_1\.dat\(\.before-probe-formations\)\?$' || true)
  [ -z "$left" ] || fail "$name: left in the folder: $left"
  cd "$work"
done

# Nobody else acting: the same held run succeeds and leaves only its two files.
rm -rf s && mkdir s && cd s
cp "$sample" core_user_1.dat
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
  timeout 60 strace -f -qq -o /dev/null -e trace=fdatasync \
  -e inject=fdatasync:delay_enter=200000:when=2 \
  "$tool" replace ../p.json core_user_1.dat </dev/null >"$work/out" 2>"$work/err" || fail "held run alone: $(cat "$work/err")"
[ "$(ls -A | tr '\n' ' ')" = "core_user_1.dat core_user_1.dat.before-probe-formations " ] ||
  fail "held run alone: the folder holds $(ls -A | tr '\n' ' ')"
finish

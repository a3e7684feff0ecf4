#!/usr/bin/env bash
# Two runs of the tool at once on one account file (a player double-clicks
# again while the first run seems stuck): each run either succeeds or stops
# with the error naming the other run, the account file is always a whole
# stream holding the package, and the backup always the file from before
# both runs (the later run finds the formations in place and leaves the file
# alone). First two processes started together, many times; then two and
# three installs at once over a folder of 12 account files, which trail each
# other file by file, and the run the player starts after them: every backup
# holds its file's original; then a run held between its backup and the
# placing of its new content (the sync of that content slowed down under
# strace) while a second one starts: the second must stop, at once, and the first finish. Bounded: 30
# rounds or 30 seconds, and 10 rounds or 120 seconds for each number of
# installs. Both builds (the Windows one under Wine); the held run: native
# build only.
# Usage: concurrent_runs_test.sh TOOL [EMULATOR...]   (the emulator command is put in front)
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$@"
cd "$work"

# A package that makes the file grow to some 80 KB, so that a write takes a while.
wide_package wide.json
cp "$sample" expected.dat
tool_run() { "${emulator[@]}" "$tool" "$@" </dev/null; }
tool_run replace wide.json expected.dat >/dev/null
listed=$(tool_run list expected.dat)
other_run=$'\nERROR: read core_user_1.dat: another run of qel-probe-formations is changing this file; try again when it has finished\n'

exactly() {  # exactly VARIABLE FILE: sets VARIABLE to the file's text, final newlines included
  local text
  text=$(cat "$2"; echo .)
  printf -v "$1" '%s' "${text%.}"
}

# check_run NAME STATUS OUT ERR: one of the runs, which may have lost to the other.
check_run() {
  case $2 in
    0) ;;
    1) [ "$3" = "$prompt" ] && [ "$4" = "$other_run" ] || fail "$1: stopped with: $4" ;;
    *) fail "$1: status $2, stderr: $4" ;;
  esac
}
check_files() {  # check_files NAME
  [ "$(tool_run list core_user_1.dat 2>&1)" = "$listed" ] ||
    fail "$1: the account file is not the whole new stream"
  cmp -s "$sample" core_user_1.dat.before-probe-formations ||
    fail "$1: the backup is not the file from before the runs ($(stat -c %s core_user_1.dat.before-probe-formations) bytes)"
}

# ---- two runs started together -------------------------------------------------
rounds=0 lost=0
deadline=$((SECONDS + 30))
while [ "$rounds" -lt 30 ] && [ "$SECONDS" -lt "$deadline" ]; do
  rounds=$((rounds + 1))
  rm -f core_user_1.dat*
  cp "$sample" core_user_1.dat
  tool_run replace wide.json core_user_1.dat >out.1 2>err.1 &
  first=$!
  tool_run replace wide.json core_user_1.dat >out.2 2>err.2 &
  second=$!
  status1=0 status2=0
  wait "$first" || status1=$?
  wait "$second" || status2=$?
  exactly out1 out.1
  exactly err1 err.1
  exactly out2 out.2
  exactly err2 err.2
  check_run "round $rounds, first run" "$status1" "$out1" "$err1"
  check_run "round $rounds, second run" "$status2" "$out2" "$err2"
  [ "$status1" = 0 ] || [ "$status2" = 0 ] || fail "round $rounds: neither run succeeded"
  [ "$status1" = 0 ] && [ "$status2" = 0 ] || lost=$((lost + 1))
  check_files "round $rounds"
  if [ "$failures" -ne 0 ]; then
    printf 'first run, status %s:\n%s%s\nsecond run, status %s:\n%s%s\n' \
      "$status1" "$out1" "$err1" "$status2" "$out2" "$err2"
    ls -la
    break
  fi
done
echo "$rounds rounds of two runs at once, $lost with a run stopped by the other"

# ---- two and three installs at once over a folder of 12 files -------------------
# Each run goes through the files in the same order, so a later one trails
# the first file by file; the lock stops only a run that meets another at the
# same file. The player then runs once more, as the stop message asks.
originals=("$QPF_SOURCE_DIR"/examples/settings_Default/core_user_*.dat)
original_of() { printf '%s' "${originals[$(($1 % ${#originals[@]}))]}"; }
busy="another run of qel-probe-formations is changing this file; try again when it has finished"
for runs in 2 3; do
  rounds=0 stopped=0 lost=0
  deadline=$((SECONDS + 120))
  while [ "$rounds" -lt 10 ] && [ "$SECONDS" -lt "$deadline" ]; do
    rounds=$((rounds + 1))
    rm -rf m
    mkdir m
    for ((i = 1; i <= 12; i++)); do cp "$(original_of "$i")" "m/core_user_$i.dat"; done
    pids=()
    for ((r = 1; r <= runs; r++)); do
      timeout 300 "${emulator[@]}" "$tool" install m </dev/null >"out.$r" 2>"err.$r" &
      pids+=("$!")
    done
    for ((r = 1; r <= runs; r++)); do
      status=0
      wait "${pids[r - 1]}" || status=$?
      exactly err_r "err.$r"
      case $status in
        0) ;;
        1) [[ $err_r == *"$busy"* ]] || fail "$runs runs, round $rounds, run $r: stopped with: $err_r"
           stopped=$((stopped + 1)) ;;
        *) fail "$runs runs, round $rounds, run $r: status $status, stderr: $err_r" ;;
      esac
    done
    run install m
    [ "$status" = 0 ] || fail "$runs runs, round $rounds, the run after: status $status, stderr: $err"
    for ((i = 1; i <= 12; i++)); do
      cmp -s "$(original_of "$i")" "m/core_user_$i.dat.before-probe-formations" || lost=$((lost + 1))
    done
    run accounts m
    held=$(grep -c $'^[0-9]*\t8 formation(s)$' <<<"$out" || true)
    [ "$held" = 12 ] || fail "$runs runs, round $rounds: $held of 12 files hold the formations: $out"
    [ "$failures" -eq 0 ] || break
  done
  echo "$rounds rounds of $runs installs at once over 12 files: $stopped run(s) stopped by another," \
    "$lost of $((rounds * 12)) originals lost"
  [ "$lost" = 0 ] || fail "$runs installs at once: $lost originals lost"
done

# ---- a second run while the first is between its backup and its write ----------
[ "${QPF_WINDOWS:-0}" != 1 ] || { echo "the held run is for the native build"; finish; exit; }
if ! command -v strace >/dev/null || ! strace -qq -o /dev/null true 2>/dev/null; then
  echo "strace cannot run here: the held run is left out"
  finish
  exit
fi
rm -f core_user_1.dat*
cp "$sample" core_user_1.dat
# Held in the sync of its new content (the second fdatasync; the first is the
# backup's, which stands under its name before the second begins) long enough
# for the second run to start on a loaded machine too.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
  timeout 60 strace -f -qq -o /dev/null -e trace=fdatasync \
  -e inject=fdatasync:delay_enter=6000000:when=2 \
  "$tool" replace wide.json core_user_1.dat </dev/null >out.1 2>err.1 &
held=$!
for ((i = 0; i < 200; i++)); do
  [ ! -e core_user_1.dat.before-probe-formations ] || break
  sleep 0.05
done
[ -e core_user_1.dat.before-probe-formations ] || fail "the held run made no backup"
emulator=(timeout 10)
run replace wide.json core_user_1.dat
expect "a second run while the first one writes" 1 "$prompt" "$other_run"
held_status=0
wait "$held" || held_status=$?
[ "$held_status" = 0 ] || fail "the held run: status $held_status, stderr: $(cat err.1)"
check_files "the held run"
finish

#!/usr/bin/env bash
# scripts/rerun-if-silent.sh, through which the tests start Wine processes:
# a command that ended with status 1 having printed nothing is run exactly
# once more, with a note in the log; every other ending is passed on as it
# is, outputs byte for byte. The tool itself is not used.
# Usage: rerun_if_silent_test.sh TOOL [EMULATOR...]
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$@"

# A command whose n-th run does what the n-th word of $1 says:
# silent1 (status 1, nothing printed), silent0, silent2, out1 (status 1,
# "o" on standard output, no newline), err1 (status 1, "e" on standard
# error), both0 (status 0, "x\n" on both). It counts its runs in $work/runs.
fake="$work/fake.sh"
cat >"$fake" <<'FAKE'
#!/usr/bin/env bash
runs=$(($(cat "$RUNS" 2>/dev/null || echo 0) + 1))
echo "$runs" >"$RUNS"
read -ra plan <<<"$1"
case "${plan[$((runs - 1))]:-both0}" in
  silent0) exit 0 ;;
  silent1) exit 1 ;;
  silent2) exit 2 ;;
  out1) printf o; exit 1 ;;
  err1) printf e >&2; exit 1 ;;
  both0) echo x; echo x >&2; exit 0 ;;
esac
FAKE
chmod +x "$fake"
export RUNS="$work/runs"

# check NAME PLAN STATUS STDOUT STDERR RUNS NOTES
check() {
  rm -f "$RUNS"
  : >"$QPF_RERUN_LOG"
  set +e
  "$rerun" "$fake" "$2" </dev/null >"$work/out" 2>"$work/err"
  status=$?
  set -e
  out=$(cat "$work/out"; echo .)
  out=${out%.}
  err=$(cat "$work/err"; echo .)
  err=${err%.}
  expect "$1" "$3" "$4" "$5"
  [ "$(cat "$RUNS")" = "$6" ] || fail "$1: $(cat "$RUNS") run(s), expected $6"
  notes=$(grep -c "ended with status 1 and printed nothing" "$QPF_RERUN_LOG" || true)
  [ "$notes" = "$7" ] || fail "$1: $notes note(s), expected $7"
  : >"$QPF_RERUN_LOG"
}

check "a start that failed silently, then a good run" "silent1 both0" 0 $'x\n' $'x\n' 2 1
check "silent twice: run only once more" "silent1 silent1 both0" 1 "" "" 2 1
check "status 1 with standard output" "out1" 1 "o" "" 1 0
check "status 1 with standard error" "err1" 1 "" "e" 1 0
check "silent with status 2" "silent2" 2 "" "" 1 0
check "silent with status 0" "silent0" 0 "" "" 1 0
check "rerun that prints its own error" "silent1 err1" 1 "" "e" 2 1
finish

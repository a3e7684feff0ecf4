#!/usr/bin/env bash
# Runs a command, and runs it once more when it ended with status 1 having
# printed nothing at all on standard output and standard error. That is how
# Wine fails when it cannot start a process under load ("failed to map the
# shared user data", about one start in 3,000), and neither the tool nor the
# test programs ever end so: every error prints its message. Nothing else is
# run again, and the second run's result is the result.
# Each second run is noted, one line, on the file QPF_RERUN_LOG names (the
# test scripts point it at their log), on standard error otherwise. The
# outputs are passed on once the command has ended, standard output first;
# standard input is the caller's (a process that did not start read none).
# Usage: rerun-if-silent.sh COMMAND [ARGS...]
set -uo pipefail
outputs=$(mktemp -d "${TMPDIR:-/tmp}/qpf-rerun.XXXXXX") || exit 1
trap 'rm -rf "$outputs"' EXIT
attempt() {
  "$@" >"$outputs/out" 2>"$outputs/err"
}
attempt "$@"
status=$?
if [ "$status" -eq 1 ] && [ ! -s "$outputs/out" ] && [ ! -s "$outputs/err" ]; then
  echo "rerun-if-silent.sh: '$*' ended with status 1 and printed nothing (a process" \
    "Wine did not start): running it once more" >>"${QPF_RERUN_LOG:-/dev/stderr}"
  attempt "$@"
  status=$?
fi
cat "$outputs/out"
cat "$outputs/err" >&2
exit "$status"

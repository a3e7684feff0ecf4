# Shared by the end-to-end scripts: `source "$(dirname "$0")/lib.sh" "$@"`
# with the script's own arguments TOOL [EMULATOR...].
# Gives: $tool, $emulator (an array, put in front of the tool), $work (a fresh
# folder removed on exit), $prompt, and the functions fail, run, expect and
# finish.
# Wine processes go through scripts/rerun-if-silent.sh ($rerun), which runs a
# start that Wine failed once more; its notes are collected in $work and
# shown in this test's log, apart from the outputs the test compares.
tool=$1
shift
emulator=("$@")
rerun="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/rerun-if-silent.sh"
work=$(mktemp -d "${QPF_E2E_TMP:-${TMPDIR:-/tmp}}/qpf-e2e.XXXXXX")
export QPF_RERUN_LOG="$work/reruns.log"
trap 'show_reruns; rm -rf "$work"' EXIT
failures=0

# Moves the notes of processes run once more into this test's log.
show_reruns() {
  if [ -s "$QPF_RERUN_LOG" ]; then
    cat "$QPF_RERUN_LOG"
    : >"$QPF_RERUN_LOG"
  fi
}
prompt=$'\nPress Enter to close.\n'

fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}

# run ARGS...: the tool in the current folder with standard input at its end;
# fills $out, $err and $status (outputs kept byte for byte, final newlines too).
run() {
  set +e
  "${emulator[@]}" "$tool" "$@" </dev/null >"$work/out" 2>"$work/err"
  status=$?
  set -e
  show_reruns
  out=$(cat "$work/out"; echo .)
  out=${out%.}
  err=$(cat "$work/err"; echo .)
  err=${err%.}
}

expect() {  # expect NAME EXPECTED-STATUS EXPECTED-STDOUT EXPECTED-STDERR
  [ "$status" = "$2" ] || fail "$1: status $status, expected $2"
  [ "$out" = "$3" ] || { fail "$1: stdout"; printf '%s' "$out" | od -c | head -30 || true; }
  [ "$err" = "$4" ] || { fail "$1: stderr"; printf '%s' "$err" | od -c | head -30 || true; }
}

finish() {
  show_reruns
  [ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
  echo "all checks passed"
}

# wine_prefix: a new Wine prefix in $work/prefix whose z: link (the whole
# Linux file system) is gone, with an empty HOME (the prefix links its user
# folders into HOME, which a scan of C: would reach), the tool copied to
# C:\qpf.exe, and the wine_tool function that runs it from C:\ with standard
# input at its end. Drive links are added by the caller with wine_drive.
# Wine runs in a UTF-8 locale whatever the caller's (see scripts/wine-run.sh).
# $wine is Wine itself; other Wine commands of a test go through
# "${wine_rerun[@]}", so that a start Wine failed is run once more.
wine_prefix() {
  mkdir "$work/home"
  export HOME="$work/home" WINEPREFIX="$work/prefix" WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
  wine=/usr/lib/wine/wine64
  wine_rerun=("$rerun" "$wine")
  trap 'show_reruns; /usr/lib/wine/wineserver -k 2>/dev/null || true; chmod -R u+w "$work"; rm -rf "$work"' EXIT
  "${wine_rerun[@]}" wineboot -i >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w
  rm -f "$WINEPREFIX/dosdevices/z:"
  drive_c="$WINEPREFIX/drive_c"
  cp "$tool" "$drive_c/qpf.exe"
  tool='C:\qpf.exe'
  emulator=("${wine_rerun[@]}")
}

wine_drive() {  # wine_drive LETTER FOLDER
  mkdir -p "$2"
  ln -s "$2" "$WINEPREFIX/dosdevices/$1:"
}

# wine_run ARGS...: run from C:\ (fills $out, $err, $status like run).
wine_run() {
  pushd "$drive_c" >/dev/null
  run "$@"
  popd >/dev/null
}

# Shared by the end-to-end scripts: `source "$(dirname "$0")/lib.sh" "$@"`
# with the script's own arguments TOOL [EMULATOR...].
# Gives: $tool, $emulator (an array, put in front of the tool), $work (a fresh
# folder removed on exit), $prompt, and the functions fail, run, expect and
# finish.
tool=$1
shift
emulator=("$@")
work=$(mktemp -d "${QPF_E2E_TMP:-${TMPDIR:-/tmp}}/qpf-e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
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
  out=$(cat "$work/out"; echo .)
  out=${out%.}
  err=$(cat "$work/err"; echo .)
  err=${err%.}
}

expect() {  # expect NAME EXPECTED-STATUS EXPECTED-STDOUT EXPECTED-STDERR
  [ "$status" = "$2" ] || fail "$1: status $status, expected $2"
  [ "$out" = "$3" ] || { fail "$1: stdout"; printf '%s' "$out" | od -c | head -30; }
  [ "$err" = "$4" ] || { fail "$1: stderr"; printf '%s' "$err" | od -c | head -30; }
}

finish() {
  [ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
  echo "all checks passed"
}

# wine_prefix: a new Wine prefix in $work/prefix whose z: link (the whole
# Linux file system) is gone, with an empty HOME (the prefix links its user
# folders into HOME, which a scan of C: would reach), the tool copied to
# C:\qpf.exe, and the wine_tool function that runs it from C:\ with standard
# input at its end. Drive links are added by the caller with wine_drive.
# Wine runs in a UTF-8 locale whatever the caller's (see scripts/wine-run.sh).
wine_prefix() {
  mkdir "$work/home"
  export HOME="$work/home" WINEPREFIX="$work/prefix" WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
  wine=/usr/lib/wine/wine64
  trap '/usr/lib/wine/wineserver -k 2>/dev/null || true; chmod -R u+w "$work"; rm -rf "$work"' EXIT
  "$wine" wineboot -i >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w
  rm -f "$WINEPREFIX/dosdevices/z:"
  drive_c="$WINEPREFIX/drive_c"
  cp "$tool" "$drive_c/qpf.exe"
  tool='C:\qpf.exe'
  emulator=("$wine")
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

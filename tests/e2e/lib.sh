# Shared by the end-to-end scripts: `source "$(dirname "$0")/lib.sh" "$@"`
# with the script's own arguments TOOL [EMULATOR...].
# Gives: $tool, $emulator (an array, put in front of the tool), $work (a fresh
# folder removed on exit), $prompt, $sample and $other_sample (two numbered
# example account files), $sanitized (1 for a sanitizer build), and the
# functions fail, skip, run, expect, finish, wide_package, wine_prefix,
# wine_drive, wine_run and tool_chroot.
# Wine processes go through scripts/rerun-if-silent.sh ($rerun), which runs a
# start that Wine failed once more; its notes are collected in $work and
# shown in this test's log, apart from the outputs the test compares.
tool=$1
shift
emulator=("$@")
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
rerun="$source_dir/scripts/rerun-if-silent.sh"
samples=("$source_dir"/examples/settings_Default/core_user_[0-9]*.dat)
sample=${samples[0]}
other_sample=${samples[1]}
# Whether the tool is built with the sanitizers, as the build says (the tests
# get QPF_SANITIZED from CMake). Run by hand, the binary tells: GCC's build
# names the sanitizer's entry points, Clang's carries the sanitizer itself.
# Read from the file, not through a pipe, whose early end could turn the
# answer.
if [ -n "${QPF_SANITIZED:-}" ]; then
  sanitized=$QPF_SANITIZED
elif grep -qa -e __asan_init -e __tsan_init -e AddressSanitizer "$tool" 2>/dev/null; then
  sanitized=1
else
  sanitized=0
fi
work=$(mktemp -d "${QPF_E2E_TMP:-${TMPDIR:-/tmp}}/qpf-e2e.XXXXXX")
export QPF_RERUN_LOG="$work/reruns.log"
# before_exit: commands run on exit before $work is removed (tool_chroot adds
# to it; a test may too).
before_exit=
trap 'eval "$before_exit"; show_reruns; rm -rf --one-file-system "$work"' EXIT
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

# skip REASON: the test does not run here; the reason is its last line, which
# the test summary shows.
skip() {
  echo "$1"
  exit 77
}

# show_bytes TEXT: the first bytes of TEXT, character by character (od reads
# a bounded run itself, so no pipe is cut short).
show_bytes() {
  printf '%s' "$1" >"$work/shown"
  od -c -N 480 "$work/shown"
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
  [ "$out" = "$3" ] || { fail "$1: stdout"; show_bytes "$out"; }
  [ "$err" = "$4" ] || { fail "$1: stderr"; show_bytes "$err"; }
}

finish() {
  show_reruns
  [ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
  echo "all checks passed"
}

# wide_package FILE [PROBES]: a package of 10 formations of PROBES probes
# each (200 unless given); at 200 it makes an account file grow by some 80 KB.
wide_package() {
  local probes=${2:-200} f p
  {
    printf '{"format": "vorn-probe-formations", "version": 1, "formations": ['
    for ((f = 1; f <= 10; f++)); do
      [ "$f" = 1 ] || printf ','
      printf '{"id": %d, "name": "Wide %d", "probes": [' "$f" "$f"
      for ((p = 1; p < probes; p++)); do printf '{"x": %d.5, "y": 1.0, "z": 2.0, "range": 300.0},' "$p"; done
      printf '{"x": 0.0, "y": 1.0, "z": 2.0, "range": 300.0}]}'
    done
    printf ']}\n'
  } >"$1"
}

# tool_chroot ROOT SECONDS: a throw-away chroot in ROOT holding the tool (as
# /qpf) and its libraries, with the kernel's /proc mounted (sanitizer builds
# need it; the tool's scan leaves it out); from then on run and expect run
# the tool inside it, each run ended after SECONDS. The chroot is taken apart
# before anything in it is removed. Needs root and chroot (skipped
# otherwise); a sanitizer build is skipped where /proc cannot be mounted.
tool_chroot() {
  [ "$(id -u)" -eq 0 ] && command -v chroot >/dev/null || skip "needs root and chroot"
  chroot_root=$1
  mkdir -p "$chroot_root/proc"
  cp "$tool" "$chroot_root/qpf"
  local lib
  for lib in $(ldd "$tool" | grep -o '/[^ ]*'); do
    mkdir -p "$chroot_root$(dirname "$lib")"
    cp -L "$lib" "$chroot_root$lib"
  done
  before_exit+='umount -l "$chroot_root/proc" 2>/dev/null || true;'
  if ! mount -t proc proc "$chroot_root/proc" 2>/dev/null && [ "$sanitized" = 1 ]; then
    skip "cannot mount /proc for a sanitizer build"
  fi
  tool=/qpf
  emulator=(timeout "$2" chroot "$chroot_root")
}

# wine_prefix [LETTER FOLDER]...: a new Wine prefix in $work/prefix whose z:
# link (the whole Linux file system) is gone, with an empty HOME (the prefix
# links its user folders into HOME, which a scan of C: would reach), the tool
# copied to C:\qpf.exe (wine_run runs it from C:\ with standard input at its
# end), and a drive for each LETTER FOLDER given (wine_drive adds more).
# Wine runs in a UTF-8 locale whatever the caller's (see scripts/wine-run.sh).
# $wine is Wine itself; other Wine commands of a test go through
# "${wine_rerun[@]}", so that a start Wine failed is run once more.
wine_prefix() {
  mkdir "$work/home"
  export HOME="$work/home" WINEPREFIX="$work/prefix" WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
  wine=/usr/lib/wine/wine64
  wine_rerun=("$rerun" "$wine")
  before_exit+='/usr/lib/wine/wineserver -k 2>/dev/null || true; chmod -R u+w "$work";'
  "${wine_rerun[@]}" wineboot -i >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w
  rm -f "$WINEPREFIX/dosdevices/z:"
  drive_c="$WINEPREFIX/drive_c"
  cp "$tool" "$drive_c/qpf.exe"
  tool='C:\qpf.exe'
  emulator=("${wine_rerun[@]}")
  while [ $# -ge 2 ]; do
    wine_drive "$1" "$2"
    shift 2
  done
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

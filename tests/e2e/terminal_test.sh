#!/usr/bin/env bash
# Names and paths that hold control characters: written as they are into a
# pipe, and on a terminal (a pseudo-terminal from script(1)) with every
# control character written out, so that a formation name or a folder name
# cannot set the title, put text on the clipboard, erase the line to forge
# one, break the line or reverse the text. The Windows build runs under Wine,
# whose console passes control characters on to the terminal.
# Usage: terminal_test.sh TOOL [EMULATOR...]
set -euo pipefail
command -v script >/dev/null || { echo "no script(1) for a pseudo-terminal"; exit 77; }
# A root without /dev/pts (a bare chroot) cannot give one.
script -qec true /dev/null </dev/null >/dev/null 2>&1 || { echo "no pseudo-terminal here"; exit 77; }
source "$(dirname "$0")/lib.sh" "$@"
sample="$QPF_SOURCE_DIR/examples/settings_Default/core_user_12345678.dat"

# Sets the title, puts "evil" on the clipboard (OSC 52), goes back to the
# line's start and erases it to write a forged line, breaks the line and
# reverses what follows; then as the terminal shows it.
bad=$'\e]0;T\a\e]52;c;ZXZpbA==\a\r\e[2KERROR: forged\n\xe2\x80\xaelive'
shown='\x1B]0;T\a\x1B]52;c;ZXZpbA==\a\r\x1B[2KERROR: forged\n\u202Elive'
json_name='\u001b]0;T\u0007\u001b]52;c;ZXZpbA==\u0007\r\u001b[2KERROR: forged\n\u202elive'
printf '{"format": "vorn-probe-formations", "version": 1, "formations": [{"id": 1, "name": "%s", "probes": [[1, 2, 3, 4]]}]}\n' \
  "$json_name" >"$work/pkg.json"

# on_terminal ARGS...: the tool on a pseudo-terminal with its input at its
# end (natively; Wine's console takes no end of input, so there Enter is
# pressed every second until the run ends); $tty is what the terminal
# received, its line ends (\r\n there) as \n.
on_terminal() {
  local command
  command=$(printf '%q ' "${runner[@]}")
  for arg in "$@"; do command+=$(printf ' %q' "$arg"); done
  set +e
  # script(1) runs the command with $SHELL, or sh when none is set (as on a
  # machine with an empty environment), which reads no $'...' quotes.
  export SHELL=/bin/bash
  if [ "${QPF_WINDOWS:-0}" != 1 ]; then
    script -qec "$command" /dev/null </dev/null >"$work/tty"
  else
    (while sleep 1; do printf '\r'; done) | timeout 120 script -qec "$command" /dev/null >"$work/tty"
  fi
  set -e
  tty=$(cat "$work/tty"; echo .)
  tty=${tty%.}
  tty=${tty//$'\r\n'/$'\n'}
}

if [ "${QPF_WINDOWS:-0}" != 1 ]; then
  runner=("${emulator[@]}" "$tool")
  cd "$work"
  folder="s$bad"
  mkdir "$folder"
  cp "$sample" "$folder/core_user_7.dat"
  account="$folder/core_user_7.dat"
  shown_account="s$shown/core_user_7.dat"
  missing_error="No such file or directory (os error 2)"
else
  wine_prefix
  wine_drive d "$work/d"
  mkdir -p "$work/d/s"
  cp "$sample" "$work/d/s/core_user_7.dat"
  cp "$work/pkg.json" "$work/d/pkg.json"
  cd "$drive_c"
  # Wine cannot open a Linux name holding control characters: the folder's
  # part is played by a path given on the command line.
  runner=("$wine" "$tool")
  account='D:\s\core_user_7.dat'
  shown_account="$account"
  folder="D:\\s$bad"
  shown_folder="D:\\s$shown"
  missing_error="Invalid name. (os error 123)"
fi
package="$work/pkg.json"
[ "${QPF_WINDOWS:-0}" != 1 ] || package='D:\pkg.json'
report="Account 7: 1 formation(s); backup saved as "

# ---- into pipes, the bytes as they are ----
run replace "$package" "$account"
expect "replace into a pipe" 0 "$report$account.before-probe-formations"$'\n' ""
run list "$account"
expect "list into a pipe" 0 $'1 formation(s)\n'"$bad"$'\t1 probe(s)\n' ""
missing="$folder/missing.dat"
[ "${QPF_WINDOWS:-0}" != 1 ] || missing="$folder\\missing.dat"
run list "$missing"
expect "error into a pipe" 1 "$prompt" $'\nERROR: read '"$missing: $missing_error"$'\n'

# ---- on a terminal, escaped ----
shown_missing="s$shown/missing.dat"
[ "${QPF_WINDOWS:-0}" != 1 ] || shown_missing="$shown_folder\\missing.dat"
if [ "${QPF_WINDOWS:-0}" != 1 ]; then
  on_terminal list "$account"
  [ "$tty" = $'1 formation(s)\n'"$shown"$'\t1 probe(s)\n' ] ||
    { fail "list on a terminal"; show_bytes "$tty"; }
  # The file as it was, so that the run writes it and its line names the backup.
  cp "$sample" "$account"
  on_terminal replace "$package" "$account"
  [ "$tty" = "$report$shown_account.before-probe-formations"$'\n' ] ||
    { fail "replace on a terminal"; show_bytes "$tty"; }
  on_terminal list "$missing"
  [ "$tty" = $'\nERROR: read '"$shown_missing: $missing_error"$'\n'"$prompt" ] ||
    { fail "error on a terminal"; show_bytes "$tty"; }
else
  # Wine's console adds sequences of its own (the cursor hidden and shown,
  # an erase to the line's end), expands tabs and breaks lines at 80
  # columns: without those and the line ends, what it wrote holds the names
  # escaped and no control character of theirs.
  check_terminal() {  # check_terminal NAME EXPECTED-TEXT
    local text=$tty
    text=${text//$'\e[?25l'/}
    text=${text//$'\e[?25h'/}
    text=${text//$'\e[K'/}
    text=${text//$'\r'/}
    text=${text//$'\n'/}
    [[ $text == *"$2"* ]] || { fail "$1: '$2' not shown"; cat -v "$work/tty"; }
    for raw in $'\e' $'\a' $'\xe2\x80\xae'; do
      [[ $text != *"$raw"* ]] || fail "$1: '$(cat -v <<<"$raw")' reached the terminal"
    done
    [[ $tty != *$'\r'[!$'\r\n']* ]] || fail "$1: a carriage return that ends no line reached it"
  }
  on_terminal list "$account"
  check_terminal "list on a terminal" "$shown"
  on_terminal list "$missing"
  check_terminal "error on a terminal" "ERROR: read $shown_missing: $missing_error"
fi
finish

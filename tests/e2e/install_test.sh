#!/usr/bin/env bash
# install with a settings folder, through the real binary, on copies of the
# example settings folder: the summary and report lines, the rewritten files,
# and the failures. (The run over every drive is tested under Wine, where the
# test controls the drives.)
# Usage: install_test.sh TOOL [EMULATOR...]   (the emulator command is put in front)
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$@"
examples="$QPF_SOURCE_DIR/examples/settings_Default"
sep=/
[ "${QPF_WINDOWS:-0}" = 1 ] && sep='\'
cd "$work"

report() {  # report ID FILE: one report line of install
  printf 'Account %s: 8 formation(s); backup saved as s%s%s.before-probe-formations\n' "$1" "$sep" "$2"
}

embedded_list=$'8 formation(s)\nStarburst 5000\t8 probe(s)\nStarburst 1200\t8 probe(s)\nStarburst 680\t8 probe(s)\nStarburst 550\t8 probe(s)\nStarburst 360\t8 probe(s)\nStarburst 260\t8 probe(s)\nCombat\t8 probe(s)\nDRIFT\t8 probe(s)\n'

# ---- every account file of the folder, the unnumbered one included ----------
cp -r "$examples" s
echo "notes" >s/readme.txt
run install s
expect "install into a folder" 0 \
  "Replacing existing custom formations in 3 account file(s).
$(report 12345678 core_user_12345678.dat)
$(report 87654321 core_user_87654321.dat)
$(report abc core_user_abc.dat)
Formation-only install complete: 3 account file(s). Restart QEL and open Probe Scanner.
" ""
for name in core_user_12345678.dat core_user_87654321.dat core_user_abc.dat; do
  run list "s/$name"
  expect "list $name after install" 0 "$embedded_list" ""
  cmp -s "s/$name.before-probe-formations" "$examples/$name" || fail "backup of $name"
done
[ "$(cat s/readme.txt)" = notes ] || fail "other file changed"

# Installing again replaces again and reports the same.
run install s
[ "$status" = 0 ] && [ "$(printf '%s' "$out" | wc -l)" -eq 5 ] || fail "second install: '$out'"

# ---- a bad account file stops the run there ---------------------------------------
rm -rf s
cp -r "$examples" s
: >s/core_user_5.dat
run install s
[ "$status" = 1 ] || fail "bad file: status $status"
[ "$out" = "Replacing existing custom formations in 4 account file(s).
$(report 12345678 core_user_12345678.dat)
$prompt" ] || { fail "bad file: stdout"; show_bytes "$out"; }
[ "$err" = $'\nERROR: decode s'"$sep"$'core_user_5.dat: unexpected end of stream\n' ] ||
  fail "bad file: stderr '$err'"
cmp -s s/core_user_87654321.dat "$examples/core_user_87654321.dat" || fail "bad file: later file changed"
[ ! -e s/core_user_87654321.dat.before-probe-formations ] || fail "bad file: later file backed up"

# ---- nothing to install into -------------------------------------------------------
mkdir empty other
echo x >other/core_user_1.dat.before-probe-formations
for folder in empty other; do
  run install "$folder"
  expect "install into a folder without account files ($folder)" 1 "$prompt" \
    $'\nERROR: No QEL core_user account files were found. Searched every available drive, including hidden folders.\n'
done
run install missing
[ "$status" = 1 ] && [ "$out" = "$prompt" ] || fail "missing folder: status $status, stdout '$out'"
case "$err" in
  $'\nERROR: settings directory: '*) ;;
  *) fail "missing folder: stderr '$err'" ;;
esac

finish

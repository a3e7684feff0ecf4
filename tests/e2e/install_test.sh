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

# Installing again (a second double-click) finds the formations in place:
# every file and every backup of an original is left as it is.
snapshot() { find s -type f -print0 | sort -z | xargs -0 sha256sum; }
before=$(snapshot)
left() { printf 'Account %s: 8 formation(s); already holds these formations; left as it is\n' "$1"; }
run install s
expect "install again" 0 \
  "Replacing existing custom formations in 3 account file(s).
$(left 12345678)
$(left 87654321)
$(left abc)
Formation-only install complete: 3 account file(s). Restart QEL and open Probe Scanner.
" ""
[ "$(snapshot)" = "$before" ] || fail "install again: files changed"
for name in core_user_12345678.dat core_user_87654321.dat core_user_abc.dat; do
  cmp -s "s/$name.before-probe-formations" "$examples/$name" || fail "backup of $name after install again"
done

# A file changed since (the player made a formation of their own) is written
# again; its backup then holds it as it was changed. The others are left.
printf '{"format": "vorn-probe-formations", "version": 1, "formations": [%s]}' \
  '{"id": 1, "name": "Own", "probes": []}' >own.json
run replace own.json s/core_user_abc.dat
[ "$status" = 0 ] || fail "replace before the third install: status $status, $err"
cp s/core_user_abc.dat own.dat
run install s
expect "install after a change" 0 \
  "Replacing existing custom formations in 3 account file(s).
$(left 12345678)
$(left 87654321)
$(report abc core_user_abc.dat)
Formation-only install complete: 3 account file(s). Restart QEL and open Probe Scanner.
" ""
cmp -s s/core_user_abc.dat.before-probe-formations own.dat || fail "install after a change: backup"
cmp -s s/core_user_12345678.dat.before-probe-formations "$examples/core_user_12345678.dat" ||
  fail "install after a change: backup of a file left alone"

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

# ---- the folders below it, by the drive scan's rules ------------------------------
# A player names the game's folder, not the settings folder inside it: the
# numbered files below are found, links are not followed, each file is
# taken once; the folder's own unnumbered file is taken as before.
rm -rf s outside
mkdir -p s/steam/settings_Default s/.hidden outside
cp "$examples/core_user_12345678.dat" s/steam/settings_Default/
cp "$examples/core_user_87654321.dat" s/.hidden/
cp "$examples/core_user_abc.dat" s/
cp "$examples/core_user_abc.dat" s/steam/core_user_abc.dat  # not numbered: not taken below
cp "$examples/core_user_12345678.dat" outside/core_user_7.dat
ln -s ../outside s/steam/link
run install s
expect "install below a folder" 0 \
  "Replacing existing custom formations in 3 account file(s).
$(report 87654321 ".hidden${sep}core_user_87654321.dat")
$(report abc core_user_abc.dat)
$(report 12345678 "steam${sep}settings_Default${sep}core_user_12345678.dat")
Formation-only install complete: 3 account file(s). Restart QEL and open Probe Scanner.
" ""
cmp -s outside/core_user_7.dat "$examples/core_user_12345678.dat" || fail "a linked folder was followed"
cmp -s s/steam/core_user_abc.dat "$examples/core_user_abc.dat" || fail "an unnumbered file below was taken"

# One file under two names is taken once, and its change refused: a new file
# put in its place would leave the other name with the old content.
rm -rf s
mkdir -p s/.hidden
cp "$examples/core_user_87654321.dat" s/.hidden/
ln s/.hidden/core_user_87654321.dat s/core_user_2.dat
run install s
[ "$status" = 1 ] || fail "install of a file with two names: status $status, expected 1"
[[ $out == "Replacing existing custom formations in 1 account file(s)."$'\n'* ]] ||
  fail "install of a file with two names: taken other than once: $out"
[[ $err == *": the file has other names (hard links), which replacing it would leave with the old content; nothing was written"* ]] ||
  fail "install of a file with two names: $err"
cmp -s s/.hidden/core_user_87654321.dat "$examples/core_user_87654321.dat" ||
  fail "install of a file with two names: the file changed"

# ---- a file deeper than the system opens by name ----------------------------------
# The walk reaches it, and it is opened name by name from the folders reached,
# whatever the length of its path: it is changed and backed up like any other.
if [ "${QPF_WINDOWS:-0}" != 1 ]; then
  rm -rf deep
  mkdir deep
  cp "$examples/core_user_12345678.dat" deep/core_user_2.dat
  name=$(printf 'n%.0s' {1..200})
  chain=deep
  pushd deep >/dev/null
  for _ in {1..105}; do
    mkdir "$name"
    cd "$name"
    chain+="/$name"
  done
  cp "$examples/core_user_12345678.dat" core_user_1.dat
  popd >/dev/null
  [ "${#chain}" -gt 21000 ] || fail "the deep folder is only ${#chain} characters long"
  run install deep
  expect "install with a file too deep to open by name" 0 \
    "Replacing existing custom formations in 2 account file(s).
Account 2: 8 formation(s); backup saved as deep/core_user_2.dat.before-probe-formations
Account 1: 8 formation(s); backup saved as $chain/core_user_1.dat.before-probe-formations
Formation-only install complete: 2 account file(s). Restart QEL and open Probe Scanner.
" ""
  # Read back through the folders, as nothing opens the path by name.
  (cd deep && for _ in {1..105}; do cd "$name"; done &&
    cmp -s core_user_1.dat.before-probe-formations "$examples/core_user_12345678.dat" &&
    ! cmp -s core_user_1.dat "$examples/core_user_12345678.dat") ||
    fail "install with a file too deep to open by name: the deep file was not changed and backed up"
  rm -rf deep
fi

# ---- nothing to install into -------------------------------------------------------
mkdir empty other
echo x >other/core_user_1.dat.before-probe-formations
for folder in empty other; do
  run install "$folder"
  expect "install into a folder without account files ($folder)" 1 "$prompt" \
    $'\nERROR: No QEL core_user account files were found. Searched '"$folder"$' and every folder below it, including hidden folders.\n'
done
run install missing
[ "$status" = 1 ] && [ "$out" = "$prompt" ] || fail "missing folder: status $status, stdout '$out'"
case "$err" in
  $'\nERROR: settings directory: '*) ;;
  *) fail "missing folder: stderr '$err'" ;;
esac

finish

#!/usr/bin/env bash
# The Windows tool under Wine with an account file about 400 characters deep,
# beyond the Windows path limit: `list`, `apply` (absolute and relative
# spellings) and the drive scan reach it, and every line shows the path as it
# was given. A file deeper than Wine can open (a Unix path of 4,096 bytes):
# its folder is passed over with one line of the tool's, the run goes on, and
# Wine's own message never shows. Runs for the Windows build only.
# Usage: wine_long_path_test.sh TOOL.exe [EMULATOR...]   (the emulator is not used)
set -euo pipefail
[ "${QPF_WINDOWS:-0}" = 1 ] || { echo "Windows build only"; exit 77; }
source "$(dirname "$0")/lib.sh" "$1"
wine_prefix d "$work/d"

# Eight folders of 48 characters: D:\aaa…\bbb…\…\hhh…\core_user_7.dat.
near='' far=''
for letter in a b c d; do near+="\\$(printf "$letter%.0s" {1..48})"; done
for letter in e f g h; do far+="\\$(printf "$letter%.0s" {1..48})"; done
near=${near#\\} far=${far#\\}
unix_near=${near//\\//} unix_far=${far//\\//}
mkdir -p "$work/d/$unix_near/$unix_far"
cp "$sample" "$work/d/$unix_near/$unix_far/core_user_7.dat"
account="D:\\$near\\$far\\core_user_7.dat"
[ "${#account}" -gt 400 ] || fail "the path is only ${#account} characters long"

cp "$sample" "$work/d/short.dat"
wine_run list 'D:\short.dat'
listed=$out
wine_run list "$account"
expect "list a long path" 0 "$listed" ""

cat >"$work/d/pkg.json" <<'JSON'
{"format": "vorn-probe-formations", "version": 1, "formations": [
 {"id": 1, "name": "Deep", "probes": [[1, 2, 3, 4]]}]}
JSON
wine_run apply 'D:\pkg.json' "$account"
expect "apply to a long path" 0 "Account 7: 1 formation(s); backup saved as $account.before-probe-formations
" ""
cmp -s "$sample" "$work/d/$unix_near/$unix_far/core_user_7.dat.before-probe-formations" ||
  fail "the backup does not hold the file as it was before the run"
cp "$work/d/$unix_near/$unix_far/core_user_7.dat" "$work/applied.dat"

# Relative to a current folder that is itself deep, through "..": shown as
# given, reaching the same file.
relative="..\\${near##*\\}\\$far\\core_user_7.dat"
pushd "$work/d/$unix_near" >/dev/null
run replace 'D:\pkg.json' "$relative"
popd >/dev/null
expect "replace through a long relative path" 0 "Account 7: 1 formation(s); backup saved as $relative.before-probe-formations
" ""
wine_run list "$account"
expect "list after replace" 0 "1 formation(s)
Deep	1 probe(s)
" ""
cmp -s "$work/applied.dat" "$work/d/$unix_near/$unix_far/core_user_7.dat.before-probe-formations" ||
  fail "replace did not back up the file that apply wrote"

rm "$work/d/short.dat"
wine_run
expect "the drive scan reaches the long path" 0 "Replacing existing custom formations in 1 account file(s).
Account 7: 8 formation(s); backup saved as $account.before-probe-formations
Formation-only install complete: 1 account file(s). Restart QEL and open Probe Scanner.
$prompt" ""

# ---- deeper than Wine opens -------------------------------------------------
rm -rf "$work/d"/*
cp "$sample" "$work/d/core_user_2.dat"
name=$(printf 'n%.0s' {1..200})
chain="D:"
pushd "$work/d" >/dev/null
for _ in {1..25}; do
  mkdir "$name"
  cd "$name"
  chain+="\\$name"
done
cp "$sample" core_user_1.dat
popd >/dev/null
passed_over() {  # passed_over WHAT: stdout begins with one line naming a folder of the chain
  local line=${out%%$'\n'*}
  case "$line" in
    "Passed over D:\\"*": File name is too long. (os error 206)") ;;
    *) fail "$1: no line passing the deep folder over: '${line:0:200}'" ;;
  esac
  local folder=${line#Passed over }
  folder=${folder%: File name is too long. (os error 206)}
  case "$chain" in
    "$folder\\"*) ;;
    *) fail "$1: the folder passed over is not on the way to the file" ;;
  esac
  [ "$(printf '%s' "$out" | grep -c '^Passed over')" = 1 ] || fail "$1: more than one line"
  out=${out#*$'\n'}
}
installed="Replacing existing custom formations in 1 account file(s).
Account 2: 8 formation(s); backup saved as D:\\core_user_2.dat.before-probe-formations
Formation-only install complete: 1 account file(s). Restart QEL and open Probe Scanner.
"
wine_run install 'D:\'
passed_over 'install D:\'
expect 'install D:\, deeper than Wine opens' 0 "$installed" ""
# The file as it was, so that the drive scan's run changes it again.
cp "$sample" "$work/d/core_user_2.dat"
wine_run
passed_over "the drive scan"
expect "the drive scan, deeper than Wine opens" 0 "$installed$prompt" ""
finish

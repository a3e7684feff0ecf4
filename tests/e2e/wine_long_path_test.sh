#!/usr/bin/env bash
# The Windows tool under Wine with an account file about 400 characters deep,
# beyond the Windows path limit: `list`, `apply` (absolute and relative
# spellings) and the drive scan reach it, and every line shows the path as it
# was given. Runs for the Windows build only.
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
finish

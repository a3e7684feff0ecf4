#!/usr/bin/env bash
# Checks what the shipped Windows exe carries: its version information and
# manifest, no symbols, no link time stamp, no build folder inside, and none
# of the thread-manipulation imports that the tool has no use for (it starts
# its threads with CreateThread and waits for them; the static POSIX thread
# library brings these others).
# Usage: check-exe.sh TOOL.exe VERSION
set -euo pipefail
exe=$1
version=$2
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$(dirname "$exe")" && pwd)
failures=0
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}

resources=$(x86_64-w64-mingw32-windres -J coff -O rc -i "$exe" 2>/dev/null | sed 's/""/"/g' || true)
for text in "\"ProductName\", \"qel-probe-formations\"" "\"FileVersion\", \"$version\"" \
  "\"ProductVersion\", \"$version\"" '"FileDescription", "' '"LegalCopyright", "Copyright' \
  'level="asInvoker"' '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true<' \
  '{35138b9a-5d96-4fbd-8e2d-a2440225f93a}' '{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}' \
  '{1f676c76-80e1-4239-95bb-83d0f6d0da78}' '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}'; do
  grep -qF -- "$text" <<<"$resources" || fail "resources lack $text"
done

x86_64-w64-mingw32-nm "$exe" 2>&1 | grep -q 'no symbols' || fail "symbols left in"
headers=$(x86_64-w64-mingw32-objdump -h -p "$exe")
grep -q '\.debug' <<<"$headers" && fail "debug sections left in"
grep -qE '^Time/Date[[:space:]]+Thu Jan  1 00:00:00 1970$' <<<"$headers" || fail "link time stamp set"
# A build path would stand at the start of one of the exe's strings (the
# static runtime's own relative paths, such as ../../src/libstdc++-v3/...,
# may contain a short folder name like /src by chance).
exe_strings=$(strings -a -n 4 "$exe")
for folder in "$root" "$build"; do
  awk -v f="$folder" 'index($0, f "/") == 1 || $0 == f { found = 1 } END { exit !found }' \
    <<<"$exe_strings" && fail "the exe names $folder"
done

imports=$(awk '/DLL Name:/ { dll = 1; next } dll && /^\t[0-9a-f]+\t/ { print $NF }' <<<"$headers")
for name in SuspendThread ResumeThread GetThreadContext SetThreadContext OpenProcess SetSystemTime \
  _beginthreadex; do
  grep -qx -- "$name" <<<"$imports" && fail "imports $name"
done

[ "$failures" -eq 0 ] || exit 1
echo "$exe: resources, no symbols, no time stamp, no build folder, no thread-manipulation imports"

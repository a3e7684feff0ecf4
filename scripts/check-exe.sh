#!/usr/bin/env bash
# Checks what the shipped Windows exe carries: its version information and
# manifest, no symbols, no link time stamp, no build folder inside, no
# SHELL32 import, and none of the thread-manipulation imports that the tool
# has no use for (it starts its threads with CreateThread and waits for
# them; the static POSIX thread library brings these others).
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

symbols=$(x86_64-w64-mingw32-nm "$exe" 2>&1 || true)
grep -q 'no symbols' <<<"$symbols" || fail "symbols left in"
headers=$(x86_64-w64-mingw32-objdump -h -p "$exe")
grep -q '\.debug' <<<"$headers" && fail "debug sections left in"
# The link time stamp is read from the file header itself (objdump prints it
# as a date in the local time zone): the COFF header follows the "PE\0\0"
# signature, whose offset is at 0x3c, and holds the stamp 4 bytes in.
le32() { od -An -v -t u1 -j "$1" -N 4 "$exe" | awk '{ print $1 + 256 * ($2 + 256 * ($3 + 256 * $4)) }'; }
pe=$(le32 60)
if [ "$(od -An -v -c -j "$pe" -N 4 "$exe" | tr -d ' ')" != 'PE\0\0' ]; then
  fail "no PE signature at offset $pe"
elif [ "$(le32 $((pe + 8)))" != 0 ]; then
  fail "link time stamp set"
fi
# A build path would stand at the start of one of the exe's strings (the
# static runtime's own relative paths, such as ../../src/libstdc++-v3/...,
# may contain a short folder name like /src by chance).
exe_strings=$(strings -a -n 4 "$exe")
for folder in "$root" "$build"; do
  awk -v f="$folder" 'index($0, f "/") == 1 || $0 == f { found = 1 } END { exit !found }' \
    <<<"$exe_strings" && fail "the exe names $folder"
done

# SHELL32 loads DLLs that are not among the system's known DLLs (shcore), and
# those are looked for beside the exe first, where anyone could put one.
dlls=$(awk '/DLL Name:/ { print toupper($NF) }' <<<"$headers")
grep -qx 'SHELL32.DLL' <<<"$dlls" && fail "imports SHELL32.dll"

imports=$(awk '/DLL Name:/ { dll = 1; next } dll && /^\t[0-9a-f]+\t/ { print $NF }' <<<"$headers")
for name in SuspendThread ResumeThread GetThreadContext SetThreadContext OpenProcess SetSystemTime \
  _beginthreadex; do
  grep -qx -- "$name" <<<"$imports" && fail "imports $name"
done

[ "$failures" -eq 0 ] || exit 1
echo "$exe: resources, no symbols, no time stamp, no build folder, no SHELL32, no thread-manipulation imports"

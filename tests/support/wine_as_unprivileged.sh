#!/usr/bin/env bash
# Runs a Windows test program under Wine as the unprivileged user of
# tests/faults/as_unprivileged.sh, in a Wine prefix of that user's own: Wine
# run by root writes read-only files, so the permission cases of the Windows
# build show only for another user.
# Usage: wine_as_unprivileged.sh PROGRAM.exe [ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "$1")
shift
if [ "$(id -u)" -eq 0 ]; then
  exec "$here/../faults/as_unprivileged.sh" bash "$here/$(basename "$0")" "$program" "$@"
fi
prefix=$(mktemp -d "${TMPDIR:-/tmp}/qpf-wine.XXXXXX")
trap 'WINEPREFIX="$prefix/p" /usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$prefix"' EXIT
"$here/../../scripts/wine-run.sh" "$prefix/p" "$program" "$@"

#!/usr/bin/env bash
# Runs a Windows program under Wine in a throw-away prefix; a start that
# Wine itself failed (status 1, nothing printed) is run once more and noted
# (scripts/rerun-if-silent.sh).
# Usage: wine-run.sh PREFIX PROGRAM.exe [ARGS...]
# The prefix is created on first use (once, even when tests run in parallel).
# Wine converts Unix file names through the process locale, so a UTF-8 one is
# set whatever the caller has (none at all on a fresh machine): without it,
# non-ASCII names cannot be opened.
set -euo pipefail
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
wine=/usr/lib/wine/wine64
rerun="$(dirname "$0")/rerun-if-silent.sh"
if [ ! -f "$prefix/.ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  exec 9>"$prefix.lock"
  flock 9
  if [ ! -f "$prefix/.ready" ]; then
    "$rerun" "$wine" wineboot -i >/dev/null 2>&1 || true
    /usr/lib/wine/wineserver -w
    touch "$prefix/.ready"
  fi
  flock -u 9
  exec 9>&-
fi
exec "$rerun" "$wine" "$@"

#!/usr/bin/env bash
# Runs a command as the unprivileged user qpftest, so that permission
# refusals happen even when the tests run as root (as in CI, where root
# ignores read-only files and folders).
# Usage: as_unprivileged.sh COMMAND [ARGS...]
# As root: creates the user once (idempotent, safe in parallel), gives the
# command a fresh HOME and TMPDIR that the user owns, and passes on the
# command's exit status. As any other user: runs the command unchanged.
# Exit 77 (skip) when the user cannot be created or switched to.
set -euo pipefail
user=qpftest
if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  exec "$@"
fi

if ! id -u "$user" >/dev/null 2>&1; then
  exec 9>/tmp/qpftest-user.lock
  flock 9
  if ! id -u "$user" >/dev/null 2>&1 &&
    ! useradd --no-create-home --user-group --shell /usr/sbin/nologin "$user"; then
    echo "as_unprivileged: cannot create the user $user" >&2
    exit 77
  fi
  flock -u 9
  exec 9>&-
fi

home=$(mktemp -d /tmp/qpftest-home.XXXXXX)
trap 'rm -rf "$home"' EXIT
mkdir "$home/tmp"
chown -R "$user:" "$home"
chmod 700 "$home"

# The program must be reachable for the user. A checkout below a private
# folder (such as root's home) is made reachable by letting others pass
# through the folders above it (the search bit only; nothing becomes
# listable). Files inside the checkout are readable as git writes them.
searchable() {
  local dir
  dir=$(dirname "$(realpath "$1")")
  while [ "$dir" != / ]; do
    [ -x "$dir" ] && ! runuser -u "$user" -- test -x "$dir" && chmod o+x "$dir"
    dir=$(dirname "$dir")
  done
}
for arg in "$@" "${QPF_SOURCE_DIR:+$QPF_SOURCE_DIR/README.md}"; do
  if [[ "$arg" == */* ]] && [ -e "$arg" ] && ! runuser -u "$user" -- test -r "$arg"; then
    searchable "$arg"
  fi
done
# Say so plainly instead of failing obscurely.
if [[ "$1" == */* ]] && ! runuser -u "$user" -- test -x "$1"; then
  echo "as_unprivileged: $user cannot run $1; make it and its folders readable" >&2
  exit 1
fi

status=0
runuser -u "$user" -- env HOME="$home" TMPDIR="$home/tmp" USER="$user" LOGNAME="$user" "$@" ||
  status=$?
exit "$status"

#!/usr/bin/env bash
# Makes a release archive whose bytes depend only on the files given and on
# one time: the files side by side in one top folder named after the archive,
# entries sorted by name, every time the given one, owner and group 0 with no
# names, mode 0755 for programs and 0644 for the rest, and no time stamp in
# the gzip header. The same files and time give the same archive wherever and
# whenever it is made.
# Usage: archive.sh OUTPUT.zip|OUTPUT.tar.gz SECONDS-SINCE-1970 FILE...
set -euo pipefail
if [ $# -lt 3 ]; then
  echo "usage: archive.sh OUTPUT.zip|OUTPUT.tar.gz SECONDS-SINCE-1970 FILE..." >&2
  exit 2
fi
output=$1
epoch=$2
shift 2
case "$output" in
  *.zip) top=$(basename "$output" .zip) ;;
  *.tar.gz) top=$(basename "$output" .tar.gz) ;;
  *)
    echo "archive.sh: $output: the name must end in .zip or .tar.gz" >&2
    exit 2
    ;;
esac
if ! [[ "$epoch" =~ ^[0-9]+$ ]]; then
  echo "archive.sh: $epoch: not a number of seconds" >&2
  exit 2
fi
output=$(realpath -m "$output")
stage=$(mktemp -d "${TMPDIR:-/tmp}/qpf-archive.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/$top"
for file in "$@"; do
  name=$(basename "$file")
  if [ -e "$stage/$top/$name" ]; then
    echo "archive.sh: two files named $name" >&2
    exit 1
  fi
  cp "$file" "$stage/$top/$name"
  if [ -x "$file" ]; then mode=0755; else mode=0644; fi
  chmod "$mode" "$stage/$top/$name"
done
chmod 0755 "$stage/$top"
find "$stage/$top" -exec touch -h -d "@$epoch" {} +
rm -f "$output"
cd "$stage"
case "$output" in
  *.zip)
    # -X leaves out the owners and the extra time fields; zip writes local
    # times, so the zone is fixed too.
    find "$top" -type f | LC_ALL=C sort | TZ=UTC zip -X -D -q -9 "$output" -@
    ;;
  *.tar.gz)
    tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
      -cf - "$top" | gzip -9 -n >"$output"
    ;;
esac

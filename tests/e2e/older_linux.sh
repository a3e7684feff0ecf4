#!/usr/bin/env bash
# The shipped Linux tool on an older Linux than the build machine's: it must
# be fully static (no program interpreter, no shared library), and inside a
# Debian 11 root (glibc 2.31), made with debootstrap from the Debian archive
# and kept in the build folder for the next run, `list`, `apply`,
# `install <folder>` and a failing `list` print what a native build of the
# same sources prints here and leave the same files; under a limit on its
# address space (ulimit -v, set by the old system's own shell) a run ends in
# "out of memory" and writes nothing. Inside the root the tool is only ever
# given its own folder and files.
# Runs as root (debootstrap, chroot); skipped (status 77, after a line saying
# why) for other users and when the archive cannot be reached.
# Usage: older_linux.sh TOOL REFERENCE GENERATOR
#   TOOL       the shipped tool (build/dist-linux)
#   REFERENCE  a native build of the same sources, run outside the root
#   GENERATOR  the native stress_gen (a file too large to list under the limit)
# QPF_DEBIAN11_ROOT names the root's folder (build/debian11-root);
# QPF_DEBIAN_MIRROR the archive (http://deb.debian.org/debian).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
shipped=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
reference=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
generator=$3
root=${QPF_DEBIAN11_ROOT:-$repo/build/debian11-root}
mirror=${QPF_DEBIAN_MIRROR:-http://deb.debian.org/debian}
source "$(dirname "$0")/lib.sh" "$shipped"

# ---- What the file asks of the system ----
headers=$(readelf -lW "$shipped")
dynamic=$(readelf -dW "$shipped")
grep -q 'INTERP' <<<"$headers" && fail "the tool asks for a program interpreter"
grep -q '(NEEDED)' <<<"$dynamic" && fail "the tool needs shared libraries: $(grep NEEDED <<<"$dynamic")"
kernel=$(readelf -nW "$shipped" | sed -n 's/.*OS: Linux, ABI: \([0-9.]*\).*/\1/p')
[ -n "$kernel" ] || fail "the tool carries no note of the kernel it needs"
[ "$failures" -eq 0 ] && linked="fully static" || linked="not static"
echo "$(basename "$shipped"): $linked, needs Linux $kernel or later, $(stat -c %s "$shipped") bytes"

# ---- The Debian 11 root ----
[ "$(id -u)" -eq 0 ] || skip "making and entering a Debian 11 root needs root"
command -v debootstrap >/dev/null || { fail "debootstrap is missing (scripts/install-deps.sh)"; finish; }
if [ ! -x "$root/bin/sh" ]; then
  echo "making a Debian 11 root in $root (kept for later runs)"
  mkdir -p "$(dirname "$root")"
  rm -rf --one-file-system "$root.partial"
  if ! debootstrap --variant=minbase bullseye "$root.partial" "$mirror" >"$root.log" 2>&1; then
    if grep -qE "Failed getting release file|Couldn't download" "$root.log"; then
      rm -rf --one-file-system "$root.partial"
      skip "the Debian archive ($mirror) cannot be reached: $(grep -m1 '^E:' "$root.log")"
    fi
    tail -n 20 "$root.log"
    fail "debootstrap failed (log: $root.log)"
    finish
  fi
  mv "$root.partial" "$root"
fi
echo "root: $(chroot "$root" /usr/bin/ldd --version | sed -n 1p)"

# The same files in a folder inside the root and in one outside it, for the
# shipped tool and the reference to work on.
inside=$(mktemp -d "$root/qpf-check.XXXXXX")
trap 'show_reruns; rm -rf --one-file-system "$inside" "$work"' EXIT
outside="$work/outside"
mkdir "$outside"
cat >"$work/pkg.json" <<'JSON'
{"format": "vorn-probe-formations", "version": 1, "formations": [
 {"id": 1, "name": "Small", "probes": [[1, 2, 3, 4]]}]}
JSON
for folder in "$inside" "$outside"; do
  cp -r "$repo/examples/settings_Default" "$folder/"
  mkdir "$folder/one"
  cp "$folder/settings_Default/core_user_12345678.dat" "$folder/one/core_user_1.dat"
  cp "$work/pkg.json" "$folder/"
done
cp "$shipped" "$inside/qpf"

# in_root ARGS...: the shipped tool from its folder inside the root ($out,
# $err, $status as run fills them); a limit of KIB comes first as
# `ulimit KIB`.
in_root() {
  local limit=
  if [ "$1" = ulimit ]; then
    limit="ulimit -v $2 && "
    shift 2
  fi
  tool=./qpf
  emulator=(timeout 60 chroot "$root" /bin/sh -c "cd \"\$1\" && shift && ${limit}exec \"\$@\"" sh
    "/${inside#"$root"/}")
  run "$@"
}

# alike NAME BEFORE AFTER: the files outside and inside the root are the
# same but for the time stamp each tool wrote into a file it changed (the two
# runs may fall in different seconds): where two files differ, they differ
# only in the eight bytes of one marshal Long (2F 08) holding a Windows file
# time between the seconds BEFORE and AFTER in each (a file keeps the stamp
# of the run that last changed it: BEFORE is the first run's start), and in
# the stream's checksum (the four bytes after 7D 01 1C), and the reference
# lists both alike.
alike() {
  local name=$1 before=$2 after=$3 file first last at side seconds
  local -a offsets
  if ! diff -rq --exclude=qpf "$outside" "$inside" >"$work/differ"; then
    if grep -qv '^Files .* differ$' "$work/differ"; then
      fail "$name: the files differ from the reference's: $(cat "$work/differ")"
      return
    fi
  fi
  while read -r _ file _; do
    file=${file#"$outside"/}
    [ "$(stat -c %s "$outside/$file")" = "$(stat -c %s "$inside/$file")" ] ||
      { fail "$name: $file: the sizes differ from the reference's"; continue; }
    cmp -l "$outside/$file" "$inside/$file" >"$work/bytes" || true
    if [ "$(head_bytes "$outside/$file")" = 7d011c ] && [ "$(head_bytes "$inside/$file")" = 7d011c ]; then
      mapfile -t offsets < <(awk '$1 > 7 { print $1 - 1 }' "$work/bytes")
    else
      mapfile -t offsets < <(awk '{ print $1 - 1 }' "$work/bytes")
    fi
    if [ ${#offsets[@]} -gt 0 ]; then
      first=${offsets[0]} last=${offsets[-1]}
      for ((at = last - 7; at <= first; at++)); do
        ((at >= 2)) || continue
        [ "$(od -An -tx1 -j $((at - 2)) -N 2 "$outside/$file" | tr -d ' ')" = 2f08 ] &&
          [ "$(od -An -tx1 -j $((at - 2)) -N 2 "$inside/$file" | tr -d ' ')" = 2f08 ] && break
      done
      if ((at > first)); then
        fail "$name: $file differs from the reference's beyond a time stamp"
        continue
      fi
      for side in "$outside" "$inside"; do
        seconds=$((($(od -An -td8 -j "$at" -N 8 "$side/$file") - 116444736000000000) / 10000000))
        ((before <= seconds && seconds <= after)) ||
          fail "$name: $file: the stamp $seconds is not a time of the runs ($before to $after)"
      done
    fi
    for side in "$outside" "$inside"; do
      (cd "$side" && "$reference" list "$file" </dev/null >"$work/listed.${side##*/}" 2>&1) || true
    done
    cmp -s "$work/listed.${outside##*/}" "$work/listed.${inside##*/}" ||
      fail "$name: $file lists otherwise than the reference's: $(cat "$work/listed.${inside##*/}")"
  done <"$work/differ"
}

head_bytes() { od -An -tx1 -N 3 "$1" | tr -d ' '; }

# same NAME ARGS...: the shipped tool inside the root and the reference
# outside it print the same, end the same and leave the same files (alike).
same() {
  local name=$1 after
  shift
  pushd "$outside" >/dev/null
  tool=$reference
  emulator=()
  run "$@"
  popd >/dev/null
  local want_status=$status want_out=$out want_err=$err
  in_root "$@"
  after=$(date +%s)
  expect "$name" "$want_status" "$want_out" "$want_err"
  alike "$name" "$started" "$after"
}

started=$(date +%s)
same "list" list settings_Default/core_user_12345678.dat
same "apply" apply pkg.json one/core_user_1.dat
same "install <folder>" install settings_Default
same "a failing list" list settings_Default/core_user_0.dat

# ---- Out of memory under the old system's shell ----
"$generator" big "$inside/core_user_2.dat" 12 # about 12 MiB, more than the limit lets it list
cp "$inside/core_user_2.dat" "$work/original.dat"
in_root ulimit 30000 list one/core_user_1.dat
[ "$status" = 0 ] || fail "a small file does not list under the limit: $err"
in_root ulimit 30000 list core_user_2.dat
expect "list under the limit" 1 "$prompt" $'\nERROR: out of memory\n'
in_root ulimit 30000 apply pkg.json core_user_2.dat
expect "apply under the limit" 1 "$prompt" $'\nERROR: out of memory\n'
cmp -s "$work/original.dat" "$inside/core_user_2.dat" || fail "out of memory: the account file was written"
[ ! -e "$inside/core_user_2.dat.before-probe-formations" ] || fail "out of memory: a backup was written"
finish

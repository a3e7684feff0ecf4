#!/usr/bin/env bash
# Runs two builds of the tool on the same inputs and compares everything
# they print and write, byte for byte: every example account file, the fuzz
# corpora of streams, generated stress and benchmark files, through list,
# export, accounts, apply, replace and install. The clock both builds read
# is fixed, so the formations stamp they write is the same.
# Usage: compare_tools.sh OLD_TOOL NEW_TOOL STRESS_GEN [PROCESS_BENCH]
#   PROCESS_BENCH, when given, adds the benchmark's generated account files.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
old=$(realpath "$1")
new=$(realpath "$2")
gen=$(realpath "$3")
bench=${4:+$(realpath "$4")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A fixed clock: 2024-01-02 03:04:05 UTC.
cat >clock.c <<'C'
#define _GNU_SOURCE
#include <time.h>
int clock_gettime(clockid_t id, struct timespec* t) {
  (void)id;
  t->tv_sec = 1704164645;
  t->tv_nsec = 0;
  return 0;
}
C
cc -shared -fPIC -O2 -o clock.so clock.c

# ---- Inputs ------------------------------------------------------------------
mkdir inputs packages
n=0
add_account() { n=$((n + 1)); cp "$1" "inputs/$(printf '%03d' $n)_$(basename "$1")"; }
for f in "$source_dir"/examples/settings_Default/*.dat "$source_dir"/fuzz/corpus/marshal_reader/* \
  "$source_dir"/fuzz/corpus/round_trip/*; do
  add_account "$f"
done
"$gen" deep gen_deep_3.dat 3
"$gen" deep gen_deep_999.dat 999 checksum
"$gen" big gen_big_16.dat 16
for f in gen_*.dat; do add_account "$f"; done
if [ -n "$bench" ]; then
  mkdir bench_files
  QPF_PROCESS_BENCH_FILES="$work/bench_files" "$bench" >/dev/null
  for f in bench_files/pristine_*; do add_account "$f"; done
  cp bench_files/package.json packages/bench.json
fi
printf '{"format": "vorn-probe-formations", "version": 1, "formations": [
  {"id": 2, "name": "New", "probes": [[1, 2, 3, 4]]},
  {"id": -3, "name": "Negative", "probes": []},
  {"id": 1, "name": "old", "probes": [[0.5, -0.044921875, -128, 37399467675]]}]}' >packages/small.json
"$gen" many-formations packages/many.json 1000
for f in "$source_dir"/fuzz/corpus/package/*; do cp "$f" "packages/corpus_$(basename "$f")"; done

# ---- Runs --------------------------------------------------------------------
# run TOOL OUT_DIR LABEL ARGS...: runs in OUT_DIR, keeps status and output.
run() {
  local tool=$1 dir=$2 label=$3
  shift 3
  local status=0
  (cd "$dir" && LD_PRELOAD="$work/clock.so" "$tool" "$@" </dev/null >"$label.out" 2>"$label.err") ||
    status=$?
  echo "$status" >"$dir/$label.status"
}

for side in old new; do
  tool=$old
  [ "$side" = new ] && tool=$new
  mkdir "$side"
  for input in inputs/*; do
    base=$(basename "$input")
    d="$side/$base"
    mkdir -p "$d/read" "$d/accounts"
    cp "$input" "$d/read/core_user_1.dat"
    run "$tool" "$d/read" list list core_user_1.dat
    run "$tool" "$d/read" export export core_user_1.dat exported.json
    cp "$input" "$d/accounts/core_user_7.dat"
    run "$tool" "$d/accounts" accounts accounts .
    for package in packages/*; do
      for mode in apply replace; do
        e="$d/$mode-$(basename "$package")"
        mkdir "$e"
        cp "$input" "$e/core_user_1.dat"
        cp "$package" "$e/package.json"
        run "$tool" "$e" "$mode" "$mode" package.json core_user_1.dat
      done
    done
    mkdir "$d/install"
    cp "$input" "$d/install/core_user_1.dat"
    run "$tool" "$d/install" install install .
  done
done

written=$(grep -l '^0$' new/*/apply-*/apply.status new/*/replace-*/replace.status | wc -l)
[ "$written" -gt 0 ] || { echo "no apply or replace succeeded: nothing was compared"; exit 1; }
if diff -r old new >differences; then
  echo "same output and files for $(ls inputs | wc -l) account files and $(ls packages | wc -l)" \
    "packages ($written edits written)"
else
  echo "DIFFERENT:"
  head -n 40 differences
  exit 1
fi

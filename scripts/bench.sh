#!/usr/bin/env bash
# Builds the optimised preset and runs every benchmark program in bench/,
# each measuring against its baseline in the same run (see the README's
# benchmarks paragraph). Extra arguments go to each program (for example
# --benchmark_filter=...). CMAKE_BUILD_PARALLEL_LEVEL limits the build's jobs
# on a shared machine. QPF_BASELINE_TOOL may name another build of the tool
# for process_bench and install_bench to measure in the same run.
# Then the Windows build's drive scan runs under Wine (build/windows-bench):
# the walk on the threads the tool uses against the walk on one thread over
# one tree it builds in a throw-away prefix.
# The test command runs each program once in its smoke mode (QPF_BENCH_SMOKE=1:
# a tiny input, one iteration), which this script leaves unset.
set -euo pipefail
cd "$(dirname "$0")/.."
unset QPF_BENCH_SMOKE
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target benchmarks
for program in build/release/bench/*_bench; do
  echo "==== $(basename "$program") ===="
  "$program" "$@"
done

if command -v x86_64-w64-mingw32-g++-win32 >/dev/null && [ -x /usr/lib/wine/wine64 ]; then
  cmake --preset windows -B build/windows-bench -DBUILD_TESTING=OFF >/dev/null
  cmake --build build/windows-bench --target benchmarks
  echo "==== drive_scan_bench.exe (under Wine) ===="
  scripts/wine-run.sh "$PWD/build/windows-bench/wineprefix" build/windows-bench/bench/drive_scan_bench.exe
fi

#!/usr/bin/env bash
# Builds the optimised preset and runs every benchmark program in bench/.
# Extra arguments go to each program (for example --benchmark_filter=...).
# QPF_BASELINE_TOOL may name another build of the tool for process_bench and
# install_bench to measure in the same run. file_io_bench times the tool's
# own read, backup and write in one process against two cp; static_tool_bench
# the fully static tool (as shipped) against the dynamic one.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target benchmarks
for program in build/release/bench/*_bench; do
  echo "==== $(basename "$program") ===="
  "$program" "$@"
done

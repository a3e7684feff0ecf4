#!/usr/bin/env bash
# Builds the optimised preset and runs every benchmark program in bench/.
# Extra arguments go to each program (for example --benchmark_filter=...).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target benchmarks
for program in build/release/bench/*_bench; do
  echo "==== $(basename "$program") ===="
  "$program" "$@"
done

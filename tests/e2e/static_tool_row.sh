#!/usr/bin/env bash
# Runs an end-to-end script with the shipped Linux tool (build/dist-linux:
# fully static, its C library linked in) in place of the build's own tool.
# Usage: static_tool_row.sh TOOL SCRIPT ARG...
#   TOOL    the shipped tool
#   SCRIPT  the end-to-end script, given ARG... (which name TOOL where the
#           script takes its tool)
# Fails when TOOL is not fully static (the row would test another link);
# skipped (status 77, after a line saying why) while TOOL is missing or older
# than a file it is built from, whose row would test another version than
# the one checked out.
set -euo pipefail
tool=$1
script=$2
shift 2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build="build it with: cmake --workflow --preset dist-linux"
[ -x "$tool" ] || { echo "no shipped Linux tool at $tool; $build"; exit 77; }
if readelf -lW "$tool" | grep -q INTERP; then
  echo "FAIL: $tool asks for a program interpreter: not the fully static tool"
  exit 1
fi
newer=$(find "$source_dir/src" "$source_dir/cmake" "$source_dir/CMakeLists.txt" -type f -newer "$tool" \
  -print -quit)
[ -z "$newer" ] || { echo "the shipped Linux tool is older than $newer; $build"; exit 77; }
exec bash "$script" "$@"

#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the native
# sanitizer build, the Clang build with its bounded fuzz runs, the Windows
# build under Wine, the preview page in headless Chromium, and a check that
# the shipped files (the Windows exe, the Linux tool, the preview page and
# both release archives) are reproducible.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-format.sh
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_OUTPUT_ON_FAILURE=1
for preset in dev clang windows; do
  echo "==== $preset ===="
  cmake --workflow --preset "$preset"
done
echo "==== preview page (headless Chromium) ===="
preview/test.sh build/dev/qel-probe-formations
echo "==== reproducible release files ===="
scripts/check-reproducible.sh

#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the native
# sanitizer build, the Clang build with its bounded fuzz runs, the Windows
# build under Wine, the shipped Linux tool inside a Debian 11 root (made with
# debootstrap and kept in build/; skipped with a note when the Debian archive
# cannot be reached), the preview page in headless Chromium, and a check that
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
echo "==== the shipped Linux tool in a Debian 11 root ===="
cmake --workflow --preset dist-linux >/dev/null
tests/e2e/older_linux.sh build/dist-linux/qel-probe-formations build/dev/qel-probe-formations \
  build/dev/tests/stress_gen
echo "==== preview page (headless Chromium) ===="
preview/test.sh build/dev/qel-probe-formations
echo "==== reproducible release files ===="
scripts/check-reproducible.sh

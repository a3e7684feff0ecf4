#!/usr/bin/env bash
# Builds the preview page and runs its tests in Debian's headless Chromium,
# comparing it with the tool given as $1 (default: the dev build's).
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$(realpath "${1:-build/dev/qel-probe-formations}")
preview/build.sh
cd preview/tests
# Only the locked versions, and no browser download: Debian's Chromium is used.
PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
# A few tests time a page that draws in the background; on a loaded machine
# one may lose that race. A failing run is run once more, said in the log,
# and fails for good if it fails again.
if ! QPF_TOOL="$tool" node --test page_test.mjs workbench_test.mjs </dev/null; then
  echo "preview/test.sh: the page tests failed; running them once more" >&2
  QPF_TOOL="$tool" node --test page_test.mjs workbench_test.mjs </dev/null
fi

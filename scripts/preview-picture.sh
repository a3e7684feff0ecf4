#!/usr/bin/env bash
# Draws the eight built-in formations and the workbench with the preview page
# in headless Chromium and saves the pictures in docs/preview-built-in.png and
# docs/preview-workbench.png, shown in the README. Run it again whenever the
# built-in package or the page changes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
preview/build.sh
(cd preview/tests && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
mkdir -p docs
node preview/tests/picture.mjs docs/preview-built-in.png docs/preview-workbench.png </dev/null
echo "docs/preview-built-in.png docs/preview-workbench.png"

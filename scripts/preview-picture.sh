#!/usr/bin/env bash
# Draws the eight built-in formations with the preview page in headless
# Chromium and saves the picture in docs/preview-built-in.png, shown in the
# README. Run it again whenever the built-in package changes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
preview/build.sh
(cd preview/tests && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
mkdir -p docs
node preview/tests/picture.mjs docs/preview-built-in.png </dev/null
echo "docs/preview-built-in.png"

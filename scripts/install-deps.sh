#!/usr/bin/env bash
# Installs the Debian packages the project needs. Safe to run again: only
# missing packages are installed.
# Usage: install-deps.sh [--native]
#   (none)    everything the build, the tests, the benchmarks, the fuzz
#             targets, the Windows build under Wine and the preview page need
#   --native  only what builds the native tool (scripts/example.sh)
set -euo pipefail

native=(build-essential cmake ninja-build ca-certificates nlohmann-json3-dev libboost-dev)
case "${1:-}" in
  --native) packages=("${native[@]}") ;;
  "")
    packages=(
      "${native[@]}" git
      clang libclang-rt-dev clang-format
      libgtest-dev googletest libbenchmark-dev
      g++-mingw-w64-x86-64-win32 wine64
      findutils passwd util-linux debootstrap inotify-tools strace
      btrfs-progs xfsprogs
      tar gzip zip
      emscripten nodejs chromium
    )
    # The preview page's tests install their locked packages with npm; a
    # Node.js from outside Debian brings its own npm and conflicts with
    # Debian's.
    if ! command -v npm >/dev/null; then
      packages+=(npm)
    fi
    ;;
  *)
    echo "usage: install-deps.sh [--native]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != 'install ok installed' ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

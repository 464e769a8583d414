#!/usr/bin/env bash
# Redraws the window's pictures (bitmaps 109 and 110, icon group 128) into resources/.
# Usage: scripts/make_artwork.sh [build-dir]     (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DTESSAROLL_BUILD_LINUX=OFF
fi
cmake --build "$build" --target tessaroll_artwork
QT_QPA_PLATFORM=offscreen "$build/src/ui/tessaroll_artwork" "$root/resources"

#!/usr/bin/env bash
# Shows the main dialog under Xvfb and saves what the X server drew as a PNG, then the same dialog
# with the question asked before a wipe (OUT without .png, then -confirm.png).
# Usage: scripts/screenshot.sh [build-dir] [out.png]
#   default build dir: build; default out: docs/screenshot.png (and docs/screenshot-confirm.png)
# Needs xvfb (xvfb-run). The dialog lists two simulated media, so the picture does not depend
# on the machine's drives.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
out="${2:-$root/docs/screenshot.png}"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja
fi
cmake --build "$build" --target tessaroll_screenshot
mkdir -p "$(dirname "$out")"
# A fixed 96 dpi screen, so dialog units come out as they would on a standard desktop.
# With openbox (when installed) the question comes with the title bar a desktop gives it.
grab() {
    xvfb-run --auto-servernum --server-args="-screen 0 1024x768x24 -dpi 96" \
        env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb TESSAROLL_NO_ELEVATE=1 \
        sh -c 'if command -v openbox >/dev/null; then openbox >/dev/null 2>&1 & sleep 1; fi
               exec "$0" "$@"' "$build/tests/ui/tessaroll_screenshot" "$@"
}
grab "$out"
grab "${out%.png}-confirm.png" --confirm

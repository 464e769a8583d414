#!/usr/bin/env bash
# Starts Tessaroll from a build directory. Where the machine has no removable medium, a small
# file-backed demo medium (a loop device) is attached first, so every job can be tried at once.
set -euo pipefail
BUILD=${1:-build}
CLI="$BUILD/src/cli/tessaroll-cli"
APP="$BUILD/src/ui/tessaroll"
DEMO_FILE=${TESSAROLL_DEMO_FILE:-/var/tmp/tessaroll-demo-medium.img}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

demo=""
detach_demo() { [ -n "$demo" ] && as_root losetup -d "$demo" 2>/dev/null || true; }
trap detach_demo EXIT

if [ -z "$(as_root "$CLI" list 2>/dev/null)" ]; then
  if [ ! -f "$DEMO_FILE" ]; then
    truncate -s 64M "$DEMO_FILE"
    mkfs.ext4 -q -F -L DEMO "$DEMO_FILE"
  fi
  demo=$(as_root losetup -f --show "$DEMO_FILE")
  # Only this loop device counts as removable, no other loop device of the machine.
  export TESSAROLL_LOOP_REMOVABLE="$demo"
  echo "No removable medium found: attached the demo medium $DEMO_FILE as $demo (64 MB, label DEMO)."
  echo "It is detached again when Tessaroll ends."
fi

if [ -x "$APP" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  "$APP"
else
  [ -x "$APP" ] && echo "No display to show the window on; here is what tessaroll-cli sees:"
  as_root env TESSAROLL_LOOP_REMOVABLE="${TESSAROLL_LOOP_REMOVABLE:-}" "$CLI" list
  echo "Try: $CLI --help"
fi

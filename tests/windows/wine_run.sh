#!/usr/bin/env bash
# Runs one test program built for Windows under wine, headless, in a private prefix that is made
# on first use and kept for the next programs: wine_run.sh PREFIX PROGRAM.exe [ARGS...]
# Exit 77 (skipped) where wine is not installed.
set -euo pipefail
prefix=$1
shift
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
[ -x "$wine" ] || { echo "SKIPPED: wine64 is not installed"; exit 77; }
export PATH=$PATH:/usr/lib/wine WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
if [ ! -f "$prefix/system.reg" ]; then
  "$wine" wineboot -i >/dev/null 2>&1
fi
# The tests name their real files by absolute Unix paths; wine finds them on drive Z: when the
# current folder is there too.
cd /tmp
set +e
"$wine" "$@"
status=$?
set -e
wineserver -w 2>/dev/null || true
exit $status

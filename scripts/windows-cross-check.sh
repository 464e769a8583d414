#!/usr/bin/env bash
# Compiles the portable core (device layer, jobs, size text, the dialog's logic) with MinGW against
# the real Windows headers, so our own Win32 subset cannot drift from the real declarations.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=x86_64-w64-mingw32-g++-posix  # the posix thread model provides std::thread
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# xxhash is header-only when inlined; give the cross compiler that one header, not /usr/include.
mkdir -p "$out/inc"
cp /usr/include/xxhash.h "$out/inc/"
status=0
for f in src/device/*.cpp src/jobs/*.cpp src/text/FormatSize.cpp src/ui/MainDlgLogic.cpp; do
  if ! "$cxx" -std=c++20 -Wall -Wextra -Werror -Isrc -I"$out/inc" -DXXH_INLINE_ALL -c "$f" -o "$out/$(basename "$f").o"; then
    echo "FAILED: $f" >&2
    status=1
  fi
done
[ $status -eq 0 ] && x86_64-w64-mingw32-ar rcs "$out/libtessaroll_core.a" "$out"/*.o
[ $status -eq 0 ] && echo "Windows cross-compile of the core: OK"
exit $status

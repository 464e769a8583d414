#!/usr/bin/env bash
# The Windows CLI under wine against the Linux CLI, writing the same raw image onto the same loop
# device in turns (linux, wine, linux, wine, ...), caches dropped before each run, each timed until
# the program has returned (both flush the device before they do) and `sync` is through.
#   scripts/wine-speed.sh LINUX-CLI WINDOWS-CLI.EXE [ROUNDS] [MiB]   (root)
set -euo pipefail
linux=$1 exe=$2 rounds=${3:-5} mib=${4:-256}
scratch=$(mktemp -d /tmp/tessaroll-wine-speed.XXXXXX)
export PATH=$PATH:/usr/lib/wine WINEPREFIX=$scratch/prefix WINEDEBUG=-all
unset DISPLAY
dev=
cleanup() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  [ -n "$dev" ] && losetup -d "$dev"
  rm -rf "$scratch"
}
trap cleanup EXIT
wine64 wineboot -i >/dev/null 2>&1
truncate -s $((mib + 64))M "$scratch/medium"
dev=$(losetup -f --show "$scratch/medium")
mkdir -p "$scratch/edir"
ln -sfn "$scratch/edir" "$WINEPREFIX/dosdevices/e:"
ln -sfn "$dev" "$WINEPREFIX/dosdevices/e::"
wine64 reg add 'HKLM\Software\Wine\Drives' /v e: /d floppy /f >/dev/null 2>&1
wineserver -k
wineserver -p 600  # stays up between the runs: its start is no part of a write
head -c $((mib * 1024 * 1024)) /dev/urandom > "$scratch/image.img"
image_win="Z:${scratch//\//\\}\\image.img"

timed() {  # timed CMD...: seconds until CMD and a sync are through, caches dropped first
  sync
  echo 3 > /proc/sys/vm/drop_caches
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null 2>&1 < /dev/null
  sync
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

ratios=()
for round in $(seq "$rounds"); do
  tl=$(TESSAROLL_LOOP_REMOVABLE=1 timed "$linux" write -y --no-verify "$scratch/image.img" "$dev")
  cmp -n $((mib * 1024 * 1024)) "$scratch/image.img" "$dev"
  dd if=/dev/zero of="$dev" bs=1M count=16 status=none conv=fsync
  tw=$(timed wine64 "$exe" write -y --no-verify "$image_win" E:)
  cmp -n $((mib * 1024 * 1024)) "$scratch/image.img" "$dev"
  dd if=/dev/zero of="$dev" bs=1M count=16 status=none conv=fsync
  ratio=$(echo "$tw / $tl" | bc -l)
  ratios+=("$ratio")
  printf 'round %d: linux %.2f s (%.0f MiB/s), wine %.2f s (%.0f MiB/s), wine/linux %.2f\n' \
    "$round" "$tl" "$(echo "$mib / $tl" | bc -l)" "$tw" "$(echo "$mib / $tw" | bc -l)" "$ratio"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }')
printf 'median of the pairwise ratios (wine time / linux time): %.2f\n' "$median"

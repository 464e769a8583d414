#!/usr/bin/env bash
# Block maps: a 1 GiB ext4 image, 30 % of it files from /usr, with its map made by bmaptool
# create, written by tessaroll-cli (with its check, --no-verify, and --no-verify --no-probe: the
# same work as bmaptool's) and by bmaptool copy --bmap with the same map, onto a loop device (direct I/O) as it is ("bmap") and onto one throttled to
# 30 MiB/s writes and 90 MiB/s reads by cgroup v1 blkio ("bmap-slow"), as a cheap stick is.
# The tools take strict turns, caches dropped before each run, each timed from its start until
# the device's buffers are flushed; the figures are the medians of the ratios taken within a
# round. Every run's result is checked: 4 KiB marks go onto each mapped range before the run, and
# afterwards the medium must hold the image in every mapped range.
#
# Usage: bench/bmap.sh [BUILD_DIR]   (root; bench/run.sh runs it for ROWS=bmap,bmap-slow)
#   ROUNDS=3  ROWS=bmap,bmap-slow  BENCH_DIR=/var/tmp  RAM_DIR=/dev/shm
{
set -euo pipefail
BUILD=${1:-build}
CLI=$(realpath "$BUILD/src/cli/tessaroll-cli")
ROUNDS=${ROUNDS:-3}
ROWS=${ROWS:-bmap,bmap-slow}
[ "$(id -u)" -eq 0 ] || { echo "bench/bmap.sh needs root" >&2; exit 1; }
for t in bmaptool mkfs.ext4 losetup; do
  command -v $t > /dev/null || { echo "bench/bmap.sh needs $t" >&2; exit 1; }
done

DIR=$(mktemp -d "${BENCH_DIR:-/var/tmp}/tessaroll-bmap.XXXXXX")
RAM=$(mktemp -d "${RAM_DIR:-/dev/shm}/tessaroll-bmap.XXXXXX")
CG=/sys/fs/cgroup/blkio/tessaroll-bmap-$$
DEV=""
cleanup() {
  [ -z "$DEV" ] || losetup -d "$DEV" 2> /dev/null || true
  [ ! -d "$CG" ] || rmdir "$CG" 2> /dev/null || true
  rm -rf "$DIR" "$RAM"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# The image: files from /usr in a fixed, shuffled order up to 30 % of 1 GiB, in ext4.
echo "Building a 1 GiB ext4 image, 30 % filled from /usr, and its block map ..."
mkdir "$DIR/files"
(cd /usr && find bin lib/x86_64-linux-gnu share/doc share/locale share/man -xdev -type f \
    -size -32M -printf '%s\t%p\n' 2> /dev/null || true) \
  | LC_ALL=C sort -t$'\t' -k2 | shuf --random-source=<(yes) \
  | awk -F'\t' -v limit=$((1024 * 1024 * 1024 * 3 / 10)) '{ s += $1; if (s <= limit) print $2 }' \
  > "$DIR/list"
(cd /usr && tar -cf - -T "$DIR/list") | tar -xf - -C "$DIR/files"
mkfs.ext4 -q -F -d "$DIR/files" "$RAM/os.img" 1G
rm -rf "$DIR/files"
bmaptool -q create -o "$RAM/os.img.bmap" "$RAM/os.img"
BLOCK=$(sed -n 's:.*<BlockSize> *\([0-9]*\) *</BlockSize>.*:\1:p' "$RAM/os.img.bmap")
RANGES=$(sed -n 's:.*<Range[^>]*> *\([0-9-]*\) *</Range>.*:\1:p' "$RAM/os.img.bmap")
MAPPED=$(awk -v b="$BLOCK" '{ n = split($0, r, "-"); s += (n == 2 ? r[2] - r[1] + 1 : 1) * b }
                            END { printf "%.0f", s / 1048576 }' <<< "$RANGES")
echo "  $MAPPED MiB mapped in $(wc -l <<< "$RANGES") ranges"

fallocate -l 1G "$DIR/medium"
DEV=$(losetup -f --show --direct-io=on "$DIR/medium")
export TESSAROLL_LOOP_REMOVABLE=$DEV
head -c 4096 /dev/urandom > "$DIR/mark"

mark() {
  local r
  for r in $RANGES; do
    dd if="$DIR/mark" of="$DEV" bs="$BLOCK" seek="${r%-*}" oflag=direct conv=notrunc status=none
  done
}
mapped_ok() {
  local r first count
  for r in $RANGES; do
    first=${r%-*}
    count=$((${r#*-} - first + 1))
    cmp -s <(dd if="$DEV" bs="$BLOCK" skip="$first" count="$count" iflag=direct status=none) \
           <(dd if="$RAM/os.img" bs="$BLOCK" skip="$first" count="$count" status=none) || return 1
  done
}
median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# run GROUP COMMAND...: seconds from the start until the device's buffers are flushed; the command
# runs in the blkio group GROUP (or none for "").
run() {
  local group=$1 t0 t1
  shift
  mark
  sync
  echo 3 > /proc/sys/vm/drop_caches
  t0=$(date +%s.%N)
  if [ -n "$group" ]; then
    bash -c 'echo $$ > "$0/tasks" && exec "$@"' "$group" "$@" > "$DIR/log" 2>&1
  else
    "$@" > "$DIR/log" 2>&1
  fi || { cat "$DIR/log" >&2; echo "  $1 failed" >&2; exit 1; }
  blockdev --flushbufs "$DEV"
  t1=$(date +%s.%N)
  mapped_ok || { echo "  $* left a wrong result" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }'
}

# row NAME GROUP: the three tools in strict turns, each round starting with the next one.
row() {
  local name=$1 group=$2 r i tool ours nv peer
  local -a tools=(ours bmaptool ours-nv ours-np) ratios=() nvratios=() npratios=()
  local -a times_o=() times_n=() times_p=()
  local -A t
  for r in $(seq "$ROUNDS"); do
    for i in 0 1 2 3; do
      tool=${tools[$(((r + i) % 4))]}
      case $tool in
        ours) t[$tool]=$(run "$group" "$CLI" write --yes "$RAM/os.img" "$DEV") ;;
        ours-nv) t[$tool]=$(run "$group" "$CLI" write --yes --no-verify "$RAM/os.img" "$DEV") ;;
        ours-np) t[$tool]=$(run "$group" "$CLI" write --yes --no-verify --no-probe "$RAM/os.img" "$DEV") ;;
        bmaptool) t[$tool]=$(run "$group" bmaptool -q copy --bmap "$RAM/os.img.bmap" "$RAM/os.img" "$DEV") ;;
      esac
    done
    echo "  $name round $r: ours ${t[ours]} s, ours --no-verify ${t[ours-nv]} s," \
      "ours --no-verify --no-probe ${t[ours-np]} s, bmaptool ${t[bmaptool]} s"
    times_o+=("${t[ours]}") times_n+=("${t[ours-nv]}") times_p+=("${t[bmaptool]}")
    ratios+=("$(awk -v o="${t[ours]}" -v p="${t[bmaptool]}" 'BEGIN { printf "%.4f", o / p }')")
    nvratios+=("$(awk -v o="${t[ours-nv]}" -v p="${t[bmaptool]}" 'BEGIN { printf "%.4f", p / o }')")
    npratios+=("$(awk -v o="${t[ours-np]}" -v p="${t[bmaptool]}" 'BEGIN { printf "%.4f", p / o }')")
  done
  ours=$(printf '%s\n' "${times_o[@]}" | median)
  nv=$(printf '%s\n' "${times_n[@]}" | median)
  peer=$(printf '%s\n' "${times_p[@]}" | median)
  RESULT[$name]="$ours|$nv|$peer|$(printf '%s\n' "${ratios[@]}" | median)|$(printf '%s\n' "${nvratios[@]}" | median)|$(printf '%s\n' "${npratios[@]}" | median)"
  LOAD[$name]=$(uptime | sed 's/.*load average: //')
}

declare -A RESULT LOAD
if [[ ",$ROWS," == *",bmap,"* ]]; then
  row bmap ""
fi
if [[ ",$ROWS," == *",bmap-slow,"* ]]; then
  mkdir "$CG"
  majmin=$(lsblk -dno MAJ:MIN "$DEV" | tr -d ' ')
  echo "$majmin $((30 * 1024 * 1024))" > "$CG/blkio.throttle.write_bps_device"
  echo "$majmin $((90 * 1024 * 1024))" > "$CG/blkio.throttle.read_bps_device"
  row bmap-slow "$CG"
fi

echo
echo "| medium | ours (with check) | ours --no-verify | bmaptool copy --bmap | bmaptool / ours, with check | target | met | bmaptool / ours --no-verify | target | met | the same, --no-probe | load |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
for name in bmap bmap-slow; do
  [ -n "${RESULT[$name]:-}" ] || continue
  IFS='|' read -r o n p ratio nvratio npratio <<< "${RESULT[$name]}"
  if [ "$name" = bmap ]; then
    medium="loop device" speedup=$(awk -v r="$ratio" 'BEGIN { printf "%.2f", 1 / r }')
    target="≥ 1.5×" met=$(awk -v v="$speedup" 'BEGIN { print (v >= 1.5 ? "yes" : "**no**") }')
    shown="${speedup}×"
  else
    medium="throttled 30/90 MiB/s"
    target="time ≤ 1.35×" met=$(awk -v v="$ratio" 'BEGIN { print (v <= 1.35 ? "yes" : "**no**") }')
    shown="time $(awk -v r="$ratio" 'BEGIN { printf "%.2f", r }')×"
  fi
  nvmet=$(awk -v v="$nvratio" 'BEGIN { print (v >= 1.0 ? "yes" : "**no**") }')
  printf '| %s | %s s | %s s | %s s | %s | %s | %s | %.2f× | ≥ 1.0× | %s | %.2f× | %s |\n' \
    "$medium" "$o" "$n" "$p" "$shown" "$target" "$met" "$nvratio" "$nvmet" "$npratio" "${LOAD[$name]}"
done
exit 0
}

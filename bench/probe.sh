#!/usr/bin/env bash
# The capacity probe against f3probe (Debian package f3), in turns on the same media:
#   counterfeit cards on faultfs (tests/fuse) that claim 1 GiB: genuine, dropping writes, wrapping
#   around, each behind a 16 MiB write cache, and failing reads past their end;
#   a genuine 64 GiB sparse loop medium throttled to 20 MB/s write (cgroup v1 blkio).
# For each: the real size each tool finds (f3probe --destructive --time-ops; tessaroll-cli probe),
# their times (median of ROUNDS), and the quick probe that a write runs first (timed as a write of
# a 1 MiB image, --no-verify: on a counterfeit card that is the refusal). Targets: the same size as
# f3probe to 1 MiB where f3probe is right, right where it is not, never a false alarm, probe within
# 2x f3probe's time; on 64 GiB at 20 MB/s the quick probe within 15 s and probe within 30 s.
#
# Usage: bench/probe.sh [BUILD_DIR]     (root; run by bench/run.sh as its row "probe")
#   ROUNDS=3  BIG_GIB=64  THROTTLE=20000000 (bytes/s)  BENCH_DIR=/var/tmp
# Exits 1 when tessaroll-cli was wrong (a size off by more than 1 MiB, or a false alarm).
{
set -euo pipefail
BUILD=${1:-build}
CLI=$(realpath "$BUILD/src/cli/tessaroll-cli")
FAULTFS=$(realpath "$BUILD/tests/fuse/faultfs")
ROUNDS=${ROUNDS:-3}
BIG_GIB=${BIG_GIB:-64}
THROTTLE=${THROTTLE:-20000000}
MiB=$((1024 * 1024))
CLAIM=$((1024 * MiB))

[ "$(id -u)" -eq 0 ] || { echo "bench/probe.sh needs root" >&2; exit 1; }
[ -x "$CLI" ] && [ -x "$FAULTFS" ] || { echo "build tessaroll-cli and faultfs first" >&2; exit 1; }
command -v f3probe > /dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -q f3 > /dev/null

DIR=$(mktemp -d "${BENCH_DIR:-/var/tmp}/tessaroll-probe.XXXXXX")
loops=()
cgroup=/sys/fs/cgroup/blkio/tessaroll-probe-$$
cleanup() {
  local l
  for l in "${loops[@]}"; do losetup -d "$l" 2> /dev/null || true; done
  [ -d "$DIR/mnt" ] && { fusermount3 -u "$DIR/mnt" 2> /dev/null || fusermount3 -u -z "$DIR/mnt" 2> /dev/null || true; }
  [ -d "$cgroup" ] && rmdir "$cgroup" 2> /dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

now() { date +%s.%N; }
median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
mib() { awk -v b="$1" 'BEGIN { if (b == "") print "?"; else printf "%.2f", b / 1048576 }'; }

# The real size each tool reports, in bytes ("" when it said nothing usable).
ours_size() { awk -F'\t' '$1 == "real" { split($3, n, " "); print n[1] }' "$1"; }
f3_size() { perl -ne 'print $1 * 512 if /\*Usable\* size: .*\((\d+) blocks\)/' "$1"; }

# timed NAME CMD...: runs the command (its output in $DIR/NAME.out), leaves its seconds in T.
timed() {
  local name=$1 t0
  shift
  t0=$(now)
  "$@" > "$DIR/$name.out" 2>&1 || true
  T=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
}

head -c "$MiB" /dev/urandom > "$DIR/small.img"
wrong=0
rows=()

# row NAME DEVICE REAL SETUP: REAL is what the medium holds in bytes; SETUP re-arms its faults (a
# destructive f3probe run and the cache's state must not carry over).
row() {
  local name=$1 dev=$2 real=$3 setup=$4 r tool order ours=() f3=() quick=() os="" fs="" ok
  export TESSAROLL_LOOP_REMOVABLE=$dev
  for r in $(seq "$ROUNDS"); do
    order="ours f3 quick"
    [ $((r % 2)) = 0 ] && order="f3 quick ours"
    for tool in $order; do
      eval "$setup"
      sync; echo 3 > /proc/sys/vm/drop_caches
      case $tool in
        ours) timed ours "${RUN[@]}" "$CLI" probe "$dev"; ours+=("$T"); os=$(ours_size "$DIR/ours.out") ;;
        f3) timed f3 "${RUN[@]}" f3probe --destructive --time-ops "$dev"; f3+=("$T"); fs=$(f3_size "$DIR/f3.out") ;;
        quick) timed quick "${RUN[@]}" "$CLI" write -y --no-verify "$DIR/small.img" "$dev"; quick+=("$T") ;;
      esac
    done
  done
  ok=yes
  if [ "$real" -ge "$(blockdev --getsize64 "$dev")" ]; then
    [ "$os" = "$(blockdev --getsize64 "$dev")" ] || ok="FALSE ALARM"
  elif [ -z "$os" ] || [ "$os" -gt "$real" ] || [ "$os" -le $((real - MiB)) ]; then
    ok=WRONG
  fi
  [ "$ok" = yes ] || wrong=1
  local fok=yes
  if [ -z "$fs" ] || [ "$fs" -gt "$real" ] || [ "$fs" -le $((real - MiB)) ]; then fok=wrong; fi
  local to tf tq
  to=$(median "${ours[@]}"); tf=$(median "${f3[@]}"); tq=$(median "${quick[@]}")
  rows+=("| $name | $(mib "$real") | $(mib "$os") ($ok) | $(mib "$fs") ($fok) | $to s | $tq s | $tf s | $(awk -v a="$to" -v b="$tf" 'BEGIN { printf "%.2f×", a / b }') |")
  echo "${rows[-1]}" >&2
}

# --- Counterfeit cards on faultfs -------------------------------------------------------------------
truncate -s "$CLAIM" "$DIR/back"
mkdir -p "$DIR/mnt"
"$FAULTFS" "$DIR/back" "$DIR/mnt" -f > "$DIR/faultfs.log" 2>&1 &
for _ in $(seq 100); do [ -e "$DIR/mnt/control" ] && break; sleep 0.05; done
dev=$(losetup -f --show --direct-io=on "$DIR/mnt/medium"); loops+=("$dev")
arm() { local c; echo clear > "$DIR/mnt/control"; for c in "$@"; do echo "$c" > "$DIR/mnt/control"; done; }
RUN=()
row "genuine" "$dev" "$CLAIM" "arm"
row "drop 192 MiB" "$dev" $((192 * MiB)) "arm 'drop-writes $((192 * MiB))'"
row "drop 700 MiB" "$dev" $((700 * MiB)) "arm 'drop-writes $((700 * MiB))'"
row "wrap 256 MiB" "$dev" $((256 * MiB)) "arm 'wrap $((256 * MiB))'"
row "cache 16 MiB, genuine" "$dev" "$CLAIM" "arm 'cache 16'"
row "cache 16 MiB, drop 192 MiB" "$dev" $((192 * MiB)) "arm 'cache 16' 'drop-writes $((192 * MiB))'"
row "cache 16 MiB, wrap 256 MiB" "$dev" $((256 * MiB)) "arm 'cache 16' 'wrap $((256 * MiB))'"
row "read errors from 600 MiB" "$dev" $((600 * MiB)) "arm 'read-error $((600 * MiB))'"
losetup -d "$dev"; loops=()
fusermount3 -u "$DIR/mnt"

# --- A genuine 64 GiB medium that writes 20 MB/s ----------------------------------------------------
truncate -s "$((BIG_GIB * 1024))M" "$DIR/big"
dev=$(losetup -f --show --direct-io=on "$DIR/big"); loops+=("$dev")
if mkdir "$cgroup" 2> /dev/null; then
  echo "$(lsblk -dno MAJ:MIN "$dev" | tr -d ' ') $THROTTLE" > "$cgroup/blkio.throttle.write_bps_device"
  # Each run in a shell that joins the group first.
  RUN=(bash -c 'echo $$ > "$0/tasks" && exec "$@"' "$cgroup")
  row "genuine ${BIG_GIB} GiB at $((THROTTLE / 1000000)) MB/s" "$dev" $((BIG_GIB * 1024 * MiB)) ":"
else
  echo "no cgroup v1 blkio here: the throttled row is left out" >&2
fi

echo
echo "| medium | real (MiB) | tessaroll-cli probe finds (MiB) | f3probe finds (MiB) | probe | quick probe (write refusal or 1 MiB write) | f3probe | probe / f3probe |"
echo "|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
exit $wrong
}

#!/usr/bin/env bash
# Times tessaroll-cli against its peers on one file-backed loop device (direct I/O on):
#   write   image → medium    tessaroll-cli write | dd bs=4M oflag=direct conv=fsync | bmaptool copy --nobmap
#           (twice: the image in RAM (tmpfs), as when it sits on a disk of its own, and the image
#           on the disk that also holds the loop device's backing file)
#   backup  medium → file     tessaroll-cli backup | dd bs=4M oflag=direct conv=fsync | bmaptool copy --nobmap
#   wipe    ... → medium      tessaroll-cli wipe  | dd from /dev/zero             | bmaptool copy --nobmap of a zero image
# and fio (4 MiB writes, 8 in flight, direct; its own figure) for what the device can take. Every
# tool is timed from its start until its data is flushed, the tools of a job take turns within
# each round, and caches are dropped before every run. Prints MiB/s medians.
# Usage: bench/run.sh [BUILD_DIR]
#   (root; ROUNDS=3 SIZE_MIB=1024 BENCH_DIR=/var/tmp RAM_DIR=/dev/shm by default)
set -euo pipefail
BUILD=${1:-build}
CLI=$(realpath "$BUILD/src/cli/tessaroll-cli")
ROUNDS=${ROUNDS:-3}
SIZE_MIB=${SIZE_MIB:-1024}
DIR=$(mktemp -d "${BENCH_DIR:-/var/tmp}/tessaroll-bench.XXXXXX")
RAM=$(mktemp -d "${RAM_DIR:-/dev/shm}/tessaroll-bench.XXXXXX")

[ "$(id -u)" -eq 0 ] || { echo "bench/run.sh needs root (loop devices, dropping caches)" >&2; exit 1; }
for tool in fio bmaptool dd losetup; do
  command -v $tool >/dev/null || { echo "missing $tool (apt-get install fio bmap-tools)" >&2; exit 1; }
done

dev=""
cleanup() {
  [ -n "$dev" ] && losetup -d "$dev" 2>/dev/null || true
  rm -rf "$DIR" "$RAM"
}
trap cleanup EXIT

bytes=$((SIZE_MIB * 1024 * 1024))
echo "Preparing a ${SIZE_MIB} MiB image and a loop device in $DIR ..."
head -c $bytes /dev/urandom > "$DIR/image.img"
cp "$DIR/image.img" "$RAM/image.img"
truncate -s $bytes "$DIR/zero.img"
fallocate -l $bytes "$DIR/medium.bin"
dev=$(losetup -f --show --direct-io=on "$DIR/medium.bin")
export TESSAROLL_LOOP_REMOVABLE="$dev"

drop_caches() {
  sync
  echo 3 > /proc/sys/vm/drop_caches
}

# timed COMMAND...: seconds the command took (it must flush its own data before it returns).
timed() {
  drop_caches
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > "$DIR/last.log" 2>&1 || { cat "$DIR/last.log" >&2; echo "FAILED: $*" >&2; exit 1; }
  t1=$(date +%s.%N)
  echo "$t0 $t1" | awk '{ printf "%.3f\n", $2 - $1 }'
}

# same A B: do the two hold the same bytes? Read with direct I/O, so that checking a run does not
# fill the page cache and change what the next run finds.
same() {
  cmp -s <(dd if="$1" iflag=direct bs=4M status=none) <(dd if="$2" iflag=direct bs=4M status=none)
}

mibps() { awk -v b=$bytes -v s="$1" 'BEGIN { printf "%.0f", b / 1048576 / s }'; }
median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

declare -A results
CHECK=""
# bench_job JOB TOOL=COMMAND... : the tools take turns within each round, so a drift of the
# device's speed during the run (this is a virtual disk) does not favour whoever ran first. CHECK,
# when set, is a command that tells whether a tool's run left the right result.
bench_job() {
  local job=$1
  shift
  local -A speeds=()
  local r tool
  local specs=("$@") n=$# i
  for r in $(seq "$ROUNDS"); do
    # Each round starts with the next tool, so no tool always follows the same one (the host may
    # throttle a virtual disk after a burst).
    for i in $(seq 0 $((n - 1))); do
      spec=${specs[$(((r + i) % n))]}
      tool=${spec%%=*}
      if [ "$tool" = fio ]; then
        speeds[$tool]+="$(fio_mibps) "
      elif [ "$tool" = fio-shared ]; then
        speeds[$tool]+="$(fio_shared_mibps) "
      else
        speeds[$tool]+="$(mibps "$(timed bash -c "${spec#*=}")") "
        # Every tool must have done the job it was timed for.
        if [ -n "$CHECK" ] && ! eval "$CHECK"; then
          echo "$tool: $job left a wrong result" >&2
          exit 1
        fi
      fi
    done
  done
  for spec in "$@"; do
    tool=${spec%%=*}
    # shellcheck disable=SC2086
    results[$job,$tool]=$(median ${speeds[$tool]})
    printf '  %-7s %-10s %6s MiB/s   (rounds: %s)\n' "$job" "$tool" "${results[$job,$tool]}" "${speeds[$tool]% }"
  done
}

echo "Device $dev, ${SIZE_MIB} MiB, $ROUNDS rounds each:"
# The device's limit: what fio itself reports for its transfers (its start-up is not counted, so
# this is the device's speed, not a tool's), measured in the same rounds as the jobs that write.
# fio_mibps [MORE FIO JOBS...]: the limit job's own figure, with any further jobs running beside it.
fio_mibps() {
  drop_caches
  fio --output-format=terse --terse-version=3 \
      --name=limit --filename="$dev" --rw=write --bs=4M --iodepth=8 --ioengine=libaio --direct=1 \
      --size=${SIZE_MIB}M --end_fsync=1 "$@" \
    | awk -F';' '$3 == "limit" { printf "%.0f\n", $48 / 1024 }'
}
# The same, while fio also reads the image from the disk the device's backing file is on (what
# the device takes when a write job's reads share its disk).
fio_shared_mibps() {
  fio_mibps --name=source --filename="$DIR/image.img" --rw=read --bs=4M --iodepth=8 \
      --ioengine=libaio --direct=1 --size=${SIZE_MIB}M
}

q() { printf '%q ' "$@"; }
CHECK="same $(q "$DIR/image.img" "$dev")"
bench_job write-ram \
  "fio=" \
  "tessaroll=$(q "$CLI" write --yes "$RAM/image.img" "$dev")" \
  "dd=$(q dd if="$RAM/image.img" of="$dev" bs=4M oflag=direct conv=fsync status=none)" \
  "bmaptool=$(q bmaptool copy --nobmap "$RAM/image.img" "$dev")"

bench_job write-disk \
  "fio=" \
  "fio-shared=" \
  "tessaroll=$(q "$CLI" write --yes "$DIR/image.img" "$dev")" \
  "dd=$(q dd if="$DIR/image.img" of="$dev" bs=4M oflag=direct conv=fsync status=none)" \
  "bmaptool=$(q bmaptool copy --nobmap "$DIR/image.img" "$dev")"

CHECK="same $(q "$dev" "$DIR/backup.img")"
bench_job backup \
  "tessaroll=$(q "$CLI" backup "$dev" "$DIR/backup.img")" \
  "dd=$(q dd if="$dev" of="$DIR/backup.img" bs=4M oflag=direct conv=fsync status=none)" \
  "bmaptool=$(q bmaptool copy --nobmap "$dev" "$DIR/backup.img")"
CHECK=""

bench_job wipe \
  "fio=" \
  "tessaroll=$(q "$CLI" wipe --yes "$dev")" \
  "dd=$(q dd if=/dev/zero of="$dev" bs=4M count=$((SIZE_MIB / 4)) oflag=direct conv=fsync status=none)" \
  "bmaptool=$(q bmaptool copy --nobmap "$DIR/zero.img" "$dev")"

echo
echo "| job | tessaroll-cli | dd 4M direct | bmaptool | ours / best peer | device limit (fio) | ours / limit |"
echo "|---|---|---|---|---|---|---|"
for job in write-ram write-disk backup wipe; do
  ours=${results[$job,tessaroll]}
  ddv=${results[$job,dd]}
  bm=${results[$job,bmaptool]}
  limit=${results[$job,fio]:-0}
  best=$(( ddv > bm ? ddv : bm ))
  JOB=$job awk -v o=$ours -v d=$ddv -v b=$bm -v best=$best -v l=$limit 'BEGIN {
    lim = l > 0 ? sprintf("%d MiB/s", l) : "—"
    ratio = l > 0 ? sprintf("%.0f %%", 100 * o / l) : "—"
    printf "| %s | %d MiB/s | %d MiB/s | %d MiB/s | %.2f× | %s | %s |\n", ENVIRON["JOB"], o, d, b, o / best, lim, ratio }'
done
awk -v o="${results[write-disk,tessaroll]}" -v l="${results[write-disk,fio-shared]}" 'BEGIN {
  printf "\nwrite-disk: the device takes %d MiB/s (fio) while the image is read from its disk; tessaroll-cli reaches %.0f %% of that.\n", l, 100 * o / l }'
echo "(write-ram: the image in RAM, as when it sits on a disk of its own; write-disk: on the disk of the loop device's backing file)"

#!/usr/bin/env bash
# Compressed images and back-ups, and sparse back-ups, through tessaroll-cli on real loop devices.
# Usage: compressed_loop_test.sh CLI CASE
CLI=$1
CASE=$2
# shellcheck source=tests/e2e/loop_lib.sh
. "$(dirname "$0")/loop_lib.sh"
require_loop_devices
# A timeout or Ctrl-C must still run the EXIT clean-up, or the loop devices stay attached.
trap 'exit 143' TERM
trap 'exit 130' INT

MiB=$((1024 * 1024))
ISO=/usr/lib/ipxe/ipxe.iso

need() {
  local t
  for t in "$@"; do command -v "$t" >/dev/null || skip "$t is not installed"; done
}

# run DEVICE EXPECTED_EXIT ARGS...: the CLI with only DEVICE counting as a medium; keeps
# stdout/stderr in $SCRATCH/out and $SCRATCH/err and checks the exit code.
run() {
  local dev=$1 expected=$2
  shift 2
  set +e
  TESSAROLL_LOOP_REMOVABLE=$dev "$CLI" "$@" > "$SCRATCH/out" 2> "$SCRATCH/err" < /dev/null
  local rc=$?
  set -e
  [ "$rc" -eq "$expected" ] || show_fail "tessaroll-cli $* exited with $rc, expected $expected"
}

show_fail() {
  echo "--- stdout"; cat "$SCRATCH/out"; echo "--- stderr"; cat "$SCRATCH/err"
  fail "$*"
}

# The job must say that its check passed, not merely that it ended.
verified() {
  if ! grep -q "verified" "$SCRATCH/err" || grep -q "not verified" "$SCRATCH/err"; then
    show_fail "$1: no verified summary"
  fi
}

# device_holds DEVICE FILE [OFFSET]: the device's bytes from OFFSET on, as many as FILE has,
# equal FILE. Read with direct I/O so that the page cache cannot stand in for the medium, and
# no further than compared: cmp stopping early would kill dd, and pipefail would count that.
# FILE's size and OFFSET are whole sectors, as direct I/O wants.
device_holds() {
  local size
  size=$(stat -c %s "$2")
  dd if="$1" iflag=direct,skip_bytes,count_bytes bs=1M skip="${3:-0}" count="$size" status=none |
    cmp - "$2"
}

# fill DEVICE FILE: puts FILE's bytes onto DEVICE, past any cache, so that a job that writes
# nothing cannot pass for one that wrote what was there before.
fill() {
  dd if="$2" of="$1" bs=1M oflag=direct conv=fsync status=none
}

xz_blocks() {
  xz --robot -l "$1" | awk '$1 == "totals" { print $3 }'
}

case "$CASE" in
write-formats)
  [ -r "$ISO" ] || skip "$ISO is missing (install the Debian package ipxe)"
  need xz gzip zstd bzip2 zip
  iso_size=$(stat -c %s "$ISO")
  img=$SCRATCH/images
  mkdir -p "$img"
  # One image per way a compressor lays its stream out: with or without the length up front,
  # one block or several, from a file or from a pipe.
  xz -T0 -c "$ISO" > "$img/threads.iso.xz"
  xz -T2 --block-size=1MiB -c "$ISO" > "$img/blocks.iso.xz"
  xz -T1 -c "$ISO" > "$img/single.iso.xz"
  gzip -c "$ISO" > "$img/iso.gz"
  zstd -q -c "$ISO" > "$img/iso.zst"
  zstd -q --no-content-size -c < "$ISO" > "$img/stream.iso.zst"
  bzip2 -c "$ISO" > "$img/iso.bz2"
  zip -q -j "$img/iso.zip" "$ISO"
  zip -q - - < "$ISO" > "$img/stream.iso.zip"  # sizes only in a data descriptor after the data
  [ "$(xz_blocks "$img/blocks.iso.xz")" -ge 2 ] || fail "the multi-block xz image has one block"
  [ "$(xz_blocks "$img/single.iso.xz")" -eq 1 ] || fail "the single-block xz image has several"

  new_loop 64M; dev=$DEV
  head -c 64M /dev/urandom > "$SCRATCH/noise"
  tail -c +$((iso_size + 1)) "$SCRATCH/noise" > "$SCRATCH/noise-after-iso"
  for f in "$img"/*; do
    name=$(basename "$f")
    fill "$dev" "$SCRATCH/noise"
    run "$dev" 0 write -y "$f" "$dev"
    verified "$name"
    device_holds "$dev" "$ISO" || fail "$name: the device does not hold the ISO"
    device_holds "$dev" "$SCRATCH/noise-after-iso" "$iso_size" ||
      fail "$name: sectors beyond the image changed"
  done
  ;;

backup-formats)
  need zstd xz gzip mkfs.ext4
  tree=$SCRATCH/tree
  mkdir -p "$tree/sub"
  head -c $((3 * MiB)) /dev/urandom > "$tree/noise.bin"
  seq 1 200000 > "$tree/sub/numbers.txt"
  echo "backed up" > "$tree/note.txt"
  new_loop 64M; src=$DEV
  mkfs.ext4 -q -F -L BACKUP -d "$tree" "$src"
  dd if="$src" of="$SCRATCH/source.img" iflag=direct bs=1M status=none

  out=$SCRATCH/backups
  mkdir -p "$out"
  for ext in zst xz gz; do
    run "$src" 0 backup "$src" "$out/medium.img.$ext"
    verified "backup to .$ext"
    case $ext in
      zst) zstd -q -d -c "$out/medium.img.zst" ;;
      xz) xz -d -c "$out/medium.img.xz" ;;
      gz) gzip -d -c "$out/medium.img.gz" ;;
    esac > "$SCRATCH/decoded" || fail "the .$ext back-up does not decode as .$ext"
    cmp "$SCRATCH/decoded" "$SCRATCH/source.img" || fail "the .$ext back-up differs from the device"
  done
  left=$(find "$out" -mindepth 1 -printf '%f\n' | sort | tr '\n' ' ')
  [ "$left" = "medium.img.gz medium.img.xz medium.img.zst " ] || fail "the back-ups left: $left"
  device_holds "$src" "$SCRATCH/source.img" || fail "backing up changed the medium"

  new_loop 64M; dst=$DEV
  head -c 64M /dev/urandom > "$SCRATCH/noise"
  fill "$dst" "$SCRATCH/noise"
  run "$dst" 0 write -y "$out/medium.img.zst" "$dst"
  verified "write of the .zst back-up"
  device_holds "$dst" "$SCRATCH/source.img" || fail "the restored medium differs from the original"
  ;;

sparse-backup)
  need mkfs.ext4 du
  tree=$SCRATCH/tree
  mkdir -p "$tree"
  echo "hello" > "$tree/a.txt"
  seq 1 1000 > "$tree/b.txt"
  new_loop 256M; dev=$DEV
  mkfs.ext4 -q -F -L SPARSE -d "$tree" "$dev"
  # tmpfs keeps holes on any machine, wherever /tmp happens to live.
  holes=$SCRATCH/holes
  mkdir -p "$holes"
  mount -t tmpfs -o size=320M tmpfs "$holes" || skip "cannot mount a tmpfs here"
  MOUNTS+=("$holes")
  truncate -s 8M "$holes/probe"
  [ "$(du --block-size=1 "$holes/probe" | cut -f1)" -eq 0 ] || skip "the tmpfs keeps no holes"
  rm "$holes/probe"

  run "$dev" 0 backup "$dev" "$holes/sparse.img"
  verified "sparse backup"
  apparent=$(stat -c %s "$holes/sparse.img")
  [ "$apparent" -eq $((256 * MiB)) ] || fail "the back-up is $apparent bytes, not 256 MiB"
  device_holds "$dev" "$holes/sparse.img" || fail "the back-up differs from the device"
  used=$(du --block-size=1 "$holes/sparse.img" | cut -f1)
  [ $((used * 4)) -lt "$apparent" ] ||
    fail "the back-up of a mostly empty medium takes $used of $apparent bytes on disk"
  echo "the back-up takes $used of $apparent bytes"
  ;;

too-big-unsized)
  need gzip
  new_loop 64M; dev=$DEV
  head -c 64M /dev/urandom > "$SCRATCH/noise"
  # gzip keeps the length only in its trailer, modulo 4 GiB: the medium fills up before the
  # job can know the image does not fit. An image of exactly the medium's size must still go on.
  for row in "$((64 * MiB)) 0" "$((64 * MiB + 1)) 1" "$((64 * MiB + 512)) 1" "$((72 * MiB)) 1"; do
    read -r size expected <<< "$row"
    yes "tessaroll $size" | head -c "$size" > "$SCRATCH/big.img" || true
    [ "$(stat -c %s "$SCRATCH/big.img")" -eq "$size" ] || fail "could not make a $size-byte image"
    gzip -1 -c "$SCRATCH/big.img" > "$SCRATCH/big.img.gz"
    fill "$dev" "$SCRATCH/noise"
    run "$dev" "$expected" write -y "$SCRATCH/big.img.gz" "$dev"
    if [ "$expected" -eq 0 ]; then
      verified "a $size-byte image on a 64 MiB medium"
      device_holds "$dev" "$SCRATCH/big.img" || fail "the $size-byte image is not on the device"
    else
      grep -qx "The disk is too small." "$SCRATCH/err" ||
        show_fail "a $size-byte image: no \"The disk is too small.\""
      ! grep -qiE "verified|finished|^write: " "$SCRATCH/err" ||
        show_fail "a $size-byte image that does not fit is reported finished"
    fi
  done
  ;;

*)
  fail "unknown case $CASE"
  ;;
esac
echo "PASSED: $CASE"

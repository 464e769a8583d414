#!/usr/bin/env bash
# End-to-end runs of tessaroll-cli on real loop devices. Usage: cli_loop_test.sh CLI CASE
CLI=$1
CASE=$2
. "$(dirname "$0")/loop_lib.sh"
require_loop_devices
export TESSAROLL_LOOP_REMOVABLE=1

MiB=$((1024 * 1024))

# A mounted 64 MiB medium with an ext4 file system labelled STICK; its node in DEV.
stick() {
  new_loop 64M
  mkfs.ext4 -q -F -L STICK "$DEV"
  mount_at "$DEV" "$SCRATCH/stick"
  echo "old contents" > "$SCRATCH/stick/file.txt"
}

run() {  # run EXPECTED_EXIT ARGS...: runs the CLI, keeps stdout/stderr, checks the exit code
  local expected=$1
  shift
  set +e
  "$CLI" "$@" > "$SCRATCH/out" 2> "$SCRATCH/err" < /dev/null
  local rc=$?
  set -e
  if [ "$rc" -ne "$expected" ]; then
    echo "--- stdout"; cat "$SCRATCH/out"; echo "--- stderr"; cat "$SCRATCH/err"
    fail "tessaroll-cli $* exited with $rc, expected $expected"
  fi
}

case "$CASE" in
list)
  stick; dev=$DEV
  run 0 list
  line=$(grep -P "\t${dev}\$" "$SCRATCH/out") || fail "$dev is not listed: $(cat "$SCRATCH/out")"
  [[ "$line" =~ ^[D-Z]:\\\ \(STICK\)$'\t'64\.00\ MB$'\t' ]] || fail "unexpected line: $line"
  root=$(findmnt -n -o SOURCE / || true)
  if [ -b "$root" ]; then
    disk=/dev/$(lsblk -nd -o PKNAME "$root" 2>/dev/null | head -n1)
    [ "$disk" = /dev/ ] && disk=$root
    ! grep -q -P "\t${disk}\$" "$SCRATCH/out" || fail "the system disk $disk is listed"
  fi
  TESSAROLL_LOOP_REMOVABLE=0 run 0 list
  ! grep -q -P "\t${dev}\$" "$SCRATCH/out" || fail "a loop device is listed without TESSAROLL_LOOP_REMOVABLE=1"
  ;;

write)
  stick; dev=$DEV
  truncate -s 64M "$SCRATCH/new.img"
  mkfs.ext4 -q -F -L NEWLABEL "$SCRATCH/new.img"
  run 0 write "$SCRATCH/new.img" "$dev"
  ! is_mounted "$dev" || fail "the medium is still mounted"
  cmp "$SCRATCH/new.img" "$dev" || fail "the device differs from the image"
  [ "$(blkid -p -o value -s LABEL "$dev")" = NEWLABEL ] || fail "the new label does not show"
  grep -q "bytes in" "$SCRATCH/err" || fail "no summary line"
  claimable "$dev" || fail "the medium is still claimed after the job"
  ;;

write-smaller-image)
  stick; dev=$DEV
  umount "$SCRATCH/stick"  # unmounting writes to the medium; take the "before" after it
  head -c $((3 * MiB + 100)) /dev/urandom > "$SCRATCH/small.img"
  cp "$dev" "$SCRATCH/before"
  run 0 write --yes "$SCRATCH/small.img" "$dev"
  cmp -n $((3 * MiB + 100)) "$SCRATCH/small.img" "$dev" || fail "the image is not on the device"
  cmp -n 412 -i $((3 * MiB + 100)) /dev/zero "$dev" || fail "the last sector's tail is not zeros"
  cmp -i $((3 * MiB + 512)) "$SCRATCH/before" "$dev" || fail "sectors beyond the image changed"
  ;;

backup)
  # Mounted read-only, the medium does not change when it is mounted again after the back-up.
  stick; dev=$DEV
  mount -o remount,ro,nosuid,noexec "$SCRATCH/stick"
  options() { findmnt -n -o OPTIONS --mountpoint "$SCRATCH/stick"; }
  before=$(options)
  run 0 backup "$dev" "$SCRATCH/backup.img"
  cmp "$SCRATCH/backup.img" "$dev" || fail "the back-up differs from the device"
  [ "$(stat -c %s "$SCRATCH/backup.img")" -eq $((64 * MiB)) ] || fail "wrong back-up size"
  [ "$(findmnt -n -o SOURCE --mountpoint "$SCRATCH/stick")" = "$dev" ] ||
    fail "the medium is not mounted again where it was"
  [ "$(options)" = "$before" ] || fail "mounted again with $(options), not $before"
  [ "$(cat "$SCRATCH/stick/file.txt")" = "old contents" ] || fail "the file is not readable again"
  # An idle mounted medium is claimed without a word: no error text on a good run.
  [ ! -s "$SCRATCH/out" ] || fail "the back-up printed on stdout: $(cat "$SCRATCH/out")"
  ! grep -qv -e '^backup: ' -e '^check: ' "$SCRATCH/err" || fail "the back-up said: $(cat "$SCRATCH/err")"
  ;;

backup-remounts-partitions)
  # Two partitions mounted read-write, one on top of the other: both come back, outermost first.
  new_loop 64M -P; dev=$DEV
  printf 'label: dos\n,24M\n,\n' | sfdisk -q "$dev"
  partx -u "$dev" 2>/dev/null || true
  for p in 1 2; do until [ -b "${dev}p$p" ]; do sleep 0.05; done; done
  mkfs.ext4 -q -F "${dev}p1"
  mkfs.ext4 -q -F "${dev}p2"
  mount_at "${dev}p1" "$SCRATCH/outer"
  mkdir -p "$SCRATCH/outer/inner"
  mount -o nodev,commit=17 "${dev}p2" "$SCRATCH/outer/inner"
  MOUNTS=("$SCRATCH/outer/inner" "${MOUNTS[@]}")
  echo outer > "$SCRATCH/outer/o.txt"
  echo inner > "$SCRATCH/outer/inner/i.txt"
  sync
  run 0 backup "$dev" "$SCRATCH/backup.img"
  [ "$(findmnt -n -o SOURCE --mountpoint "$SCRATCH/outer")" = "${dev}p1" ] ||
    fail "the outer file system is not mounted again"
  [ "$(findmnt -n -o SOURCE --mountpoint "$SCRATCH/outer/inner")" = "${dev}p2" ] ||
    fail "the inner file system is not mounted again on top of it"
  findmnt -n -o OPTIONS --mountpoint "$SCRATCH/outer/inner" | grep -q "nodev.*commit=17" ||
    fail "the inner file system lost its options: $(findmnt -n -o OPTIONS --mountpoint "$SCRATCH/outer/inner")"
  [ "$(cat "$SCRATCH/outer/o.txt")$(cat "$SCRATCH/outer/inner/i.txt")" = outerinner ] ||
    fail "the files are not there again"
  touch "$SCRATCH/outer/inner/new" || fail "mounted again read-only"
  ;;

write-leaves-unmounted)
  # After a write the medium holds a new image: mounting it is the desktop's business.
  stick; dev=$DEV
  cp "$dev" "$SCRATCH/same.img"
  run 0 write "$SCRATCH/same.img" "$dev"
  ! is_mounted "$dev" || fail "the medium was mounted again after a write"
  ;;

image-too-big)
  stick; dev=$DEV
  umount "$SCRATCH/stick"
  cp "$dev" "$SCRATCH/before"
  head -c $((64 * MiB + 1)) /dev/zero > "$SCRATCH/big.img"
  run 2 write "$SCRATCH/big.img" "$dev"
  printf 'The disk is too small.\nspace required: 67109376 Bytes\nspace available: 67108864 Bytes\nThe medium was not changed\n' > "$SCRATCH/expected"
  cmp "$SCRATCH/expected" "$SCRATCH/err" || { cat "$SCRATCH/err"; fail "not the exact failure text"; }
  cmp "$SCRATCH/before" "$dev" || fail "the medium was touched"
  ;;

wipe)
  for sector in 512 4096; do
    new_loop $((16 * MiB + 3 * 4096)) -b "$sector"; dev=$DEV
    head -c $((16 * MiB + 3 * 4096)) /dev/urandom > "$dev"
    run 0 wipe --no-format "$dev"
    wipe_pattern $((16 * MiB + 3 * 4096)) "$sector" "$SCRATCH/pattern"
    cmp "$SCRATCH/pattern" "$dev" || fail "the wipe pattern is not on every sector ($sector-byte sectors)"
    # By default the wipe ends with a partition table and a clean, empty file system.
    run 0 wipe --label STICK "$dev"
    grep -qE "^format: MBR, FAT" "$SCRATCH/err" || { cat "$SCRATCH/err"; fail "no line says what the wipe laid out"; }
    [ "$(blkid -p -o value -s PTTYPE "$dev")" = dos ] || fail "no MBR after the wipe ($sector-byte sectors)"
    read -r start size < <(partx -g -n 1 -o START,SECTORS "$dev")
    # partx counts in 512-byte units whatever the sector size.
    part=$(losetup -f --show -o $((start * 512)) --sizelimit $((size * 512)) -b "$sector" "$dev")
    LOOPS+=("$part")
    fsck.fat -n "$part" > "$SCRATCH/fsck" 2>&1 || { cat "$SCRATCH/fsck"; fail "fsck.fat finds faults ($sector-byte sectors)"; }
    [ "$(blkid -p -o value -s LABEL "$part")" = STICK ] || fail "not the label asked for"
  done
  ;;

target-full)
  stick; dev=$DEV
  # Back-ups are sparse, so the stick's file system needs 32 MiB of data that is not zeros to
  # overflow the small targets.
  head -c 32M /dev/urandom > "$SCRATCH/stick/noise.bin"
  sync
  # A 16 MiB tmpfs takes the back-up through the page cache, a 16 MiB ext4 with direct I/O
  # behind the job: on both the 64 MiB back-up must fail, and say so.
  mkdir -p "$SCRATCH/small"
  mount -t tmpfs -o size=16M tmpfs "$SCRATCH/small"
  MOUNTS+=("$SCRATCH/small")
  new_loop 16M
  mkfs.ext4 -q -F "$DEV"
  mount_at "$DEV" "$SCRATCH/small-ext4"
  for target in small small-ext4; do
    run 1 backup "$dev" "$SCRATCH/$target/backup.img"
    grep -q "^Failed to write chunkdata: There is not enough space on the disk" "$SCRATCH/err" ||
      { cat "$SCRATCH/err"; fail "no write failure on the full $target"; }
    left=$(ls -A "$SCRATCH/$target" | grep -vx "lost+found" || true)
    [ -z "$left" ] || fail "the failed back-up left $left"
  done
  ;;

refusals)
  stick; dev=$DEV
  umount "$SCRATCH/stick"
  new_loop 32M -P; parted=$DEV
  printf 'label: dos\n,16M\n' | sfdisk -q "$parted" >/dev/null 2>&1 || true
  partx -u "$parted" 2>/dev/null || true
  cp "$dev" "$SCRATCH/before"
  truncate -s 1M "$SCRATCH/any.img"
  run 2 write "$SCRATCH/any.img" /dev/tessaroll-no-such-device
  grep -q "no such device" "$SCRATCH/err" || fail "no reason given: $(cat "$SCRATCH/err")"
  run 2 wipe "$SCRATCH/any.img"
  # A letter no medium has: letters follow the devices, so pick one the list does not show.
  listed=$("$CLI" list | cut -c1)
  for unlisted in Z Y X W V U T S R Q P; do grep -qx "$unlisted" <<< "$listed" || break; done
  run 2 wipe "$unlisted"
  if [ -b "${parted}p1" ]; then
    run 2 wipe "${parted}p1"
    grep -q "not a whole disk" "$SCRATCH/err" || fail "partition not refused as such: $(cat "$SCRATCH/err")"
  fi
  root=$(findmnt -n -o SOURCE / || true)
  if [ -b "$root" ]; then
    run 2 wipe "$root"
  fi
  TESSAROLL_LOOP_REMOVABLE=0 run 2 wipe "$dev"
  grep -q "is not a removable medium" "$SCRATCH/err" || fail "fixed disk not refused: $(cat "$SCRATCH/err")"
  cmp "$SCRATCH/before" "$dev" || fail "a refused medium was touched"
  ;;

cancel)
  new_loop 4G; dev=$DEV
  set +e
  "$CLI" wipe "$dev" > "$SCRATCH/out" 2> "$SCRATCH/err" < /dev/null &
  pid=$!
  # Interrupt once the job holds the medium, as a user would while the bar moves.
  for _ in $(seq 200); do claimable "$dev" || break; sleep 0.05; done
  sleep 0.2
  kill -INT $pid
  wait $pid
  rc=$?
  set -e
  [ $rc -eq 130 ] || { cat "$SCRATCH/err"; fail "exit code $rc after Ctrl-C, expected 130"; }
  tail -n2 "$SCRATCH/err" | head -n1 | grep -qx "Cancelled" || fail "no Cancelled: $(cat "$SCRATCH/err")"
  # How far the wipe got is said, and it is what the medium holds.
  mb=$(tail -n1 "$SCRATCH/err" | sed -n 's/^The medium was partly overwritten: its first \([0-9.]*\) MB were wiped, the rest may still hold its old data$/\1/p')
  [ -n "$mb" ] || fail "the medium's state is not said: $(cat "$SCRATCH/err")"
  claimable "$dev" || fail "the medium is still claimed after the cancel"
  ;;

*)
  fail "unknown case $CASE"
  ;;
esac
echo "PASSED: $CASE"

#!/usr/bin/env bash
# A layout written into a sparse disk image, judged by other programs: fdisk and blkid read the
# table, blkid and wipefs find the file system with its label and nothing else, fsck.fat or
# fsck.exfat find it clean. No device: the partition is copied out of the image without its holes.
# Usage: oracle_test.sh FORMAT_TOOL SIZE SECTOR_SIZE FS [LABEL]
set -euo pipefail
TOOL=$1 SIZE=$2 SS=$3 FS=$4 LABEL=${5-}

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
for t in blkid wipefs fdisk fsck.fat fsck.exfat; do
  command -v "$t" >/dev/null || skip "$t is not installed (dosfstools, exfatprogs, util-linux, fdisk)"
done

SCRATCH=$(mktemp -d /tmp/tessaroll-format.XXXXXX)
trap 'rm -rf "$SCRATCH"' EXIT
disk=$SCRATCH/disk.img part=$SCRATCH/part.img
truncate -s "$SIZE" "$disk"
"$TOOL" apply "$disk" --sector-size "$SS" --fs "$FS" --label "$LABEL" --serial 0x2024ABCD \
  > "$SCRATCH/layout" || fail "format_tool: $(cat "$SCRATCH/layout")"
while IFS='=' read -r key value; do declare "$key=$value"; done < "$SCRATCH/layout"
echo "$summary, label '$label', $((zeroed_bytes / 1024)) KiB zeroed"

# The table, as fdisk reads it with the medium's sector size: one partition where the layout says.
fdisk -b "$SS" -l "$disk" > "$SCRATCH/fdisk" 2>&1 || fail "fdisk: $(cat "$SCRATCH/fdisk")"
grep -qiE "corrupt|invalid|mismatch|warning" "$SCRATCH/fdisk" && fail "fdisk complains: $(cat "$SCRATCH/fdisk")"
want_label=dos
[ "$table" = GPT ] && want_label=gpt
grep -q "^Disklabel type: $want_label\$" "$SCRATCH/fdisk" || fail "not a $table: $(cat "$SCRATCH/fdisk")"
read -r start sectors < <(awk '$1 ~ /img1$/ { print $2, $4 }' "$SCRATCH/fdisk")
[ "$start" -eq $((partition_offset / SS)) ] && [ "$sectors" -eq $((partition_bytes / SS)) ] ||
  fail "partition at $start (+$sectors), the layout says $((partition_offset / SS)) (+$((partition_bytes / SS)))"

# The disk shows only a table. (blkid reads a file with 512-byte sectors: a 4096-byte GPT is only
# its protective MBR there, which fdisk has checked above.)
blkid -p -o export "$disk" > "$SCRATCH/blkid-disk" || true
grep -q '^TYPE=' "$SCRATCH/blkid-disk" && fail "a file system on the whole disk: $(cat "$SCRATCH/blkid-disk")"
grep -qE '^PTTYPE=(dos|gpt|PMBR)$' "$SCRATCH/blkid-disk" || fail "no table: $(cat "$SCRATCH/blkid-disk")"
wipefs --noheadings --output TYPE "$disk" | sort -u > "$SCRATCH/wipefs-disk"
grep -qvxE 'dos|gpt|PMBR' "$SCRATCH/wipefs-disk" && fail "other signatures on the disk: $(cat "$SCRATCH/wipefs-disk")"

# The partition: one file system, ours, with its label and serial, and nothing else.
want_type=vfat
[ "$fs" = exFAT ] && want_type=exfat
blkid -p -O "$partition_offset" -o export "$disk" > "$SCRATCH/blkid-part" || true
grep -qx "TYPE=$want_type" "$SCRATCH/blkid-part" || fail "no $fs at the partition: $(cat "$SCRATCH/blkid-part")"
grep -qx "UUID=2024-ABCD" "$SCRATCH/blkid-part" || fail "serial: $(cat "$SCRATCH/blkid-part")"
if [ -n "$label" ]; then
  [ "$(blkid -p -O "$partition_offset" -s LABEL -o value "$disk")" = "$label" ] ||
    fail "label: $(cat "$SCRATCH/blkid-part")"
else
  grep -q '^LABEL=' "$SCRATCH/blkid-part" && fail "a label where none was asked: $(cat "$SCRATCH/blkid-part")"
fi
grep -q '^PTTYPE=' "$SCRATCH/blkid-part" && fail "a partition table inside the partition: $(cat "$SCRATCH/blkid-part")"
case "$fs" in FAT12 | FAT16 | FAT32) grep -qx "VERSION=$fs" "$SCRATCH/blkid-part" || fail "not $fs: $(cat "$SCRATCH/blkid-part")" ;; esac

"$TOOL" extract "$disk" "$partition_offset" "$partition_bytes" "$part"
[ "$(wipefs --noheadings --output TYPE "$part" | sort -u)" = "$want_type" ] || fail "signatures in the partition: $(wipefs "$part")"

# Clean, as the file system's own checker sees it (with -n it changes nothing and fails on errors).
if [ "$fs" = exFAT ]; then
  fsck.exfat -n "$part" > "$SCRATCH/fsck" 2>&1 || fail "fsck.exfat: $(cat "$SCRATCH/fsck")"
  grep -q ": clean\." "$SCRATCH/fsck" || fail "fsck.exfat: $(cat "$SCRATCH/fsck")"
else
  fsck.fat -n -v "$part" > "$SCRATCH/fsck" 2>&1 || fail "fsck.fat: $(cat "$SCRATCH/fsck")"
  grep -q "$((cluster_bytes)) bytes per cluster" "$SCRATCH/fsck" || fail "fsck.fat reads other clusters: $(cat "$SCRATCH/fsck")"
  grep -q "^ *$SS bytes per logical sector" "$SCRATCH/fsck" || fail "fsck.fat reads other sectors: $(cat "$SCRATCH/fsck")"
fi
tail -1 "$SCRATCH/fsck"
echo "1 passed, 0 failed"

#!/usr/bin/env bash
# A medium that held an image, formatted on a real loop device: its old signatures cleared and the
# layout written as the format job will (tests/format/format_tool.cpp). Afterwards blkid and wipefs
# find only the new table on the disk and only the new file system in the partition, nothing at
# the old partitions' places, and the file system takes a file through Debian's FUSE drivers
# (this kernel may lack vfat and exfat) that is still there after mounting it again.
# Usage: format_loop_test.sh FORMAT_TOOL CASE
#   CASE: iso-512 | iso-4096 | pi-512 | pi-4096 (the medium's logical sector size)
TOOL=$1
CASE=$2
# shellcheck source=tests/e2e/loop_lib.sh
. "$(dirname "$0")/../e2e/loop_lib.sh"
require_loop_devices
trap 'exit 143' TERM
trap 'exit 130' INT

for t in blkid wipefs sfdisk mkfs.fat mkfs.ext4 fsck.fat fsck.exfat xorriso sgdisk; do
  command -v "$t" >/dev/null || skip "$t is not installed"
done
command -v fusefat >/dev/null || skip "fusefat is not installed"
command -v mount.exfat-fuse >/dev/null || skip "exfat-fuse is not installed"
[ -e /dev/fuse ] || skip "/dev/fuse is missing (no FUSE here)"

MiB=$((1024 * 1024))
kind=${CASE%-*}
ss=${CASE#*-}

# A hybrid ISO as distributions ship them: ISO 9660 from sector 0, a GPT naming the ISO and an
# EFI system partition (FAT), and an MBR naming them too (gdisk's hybrid MBR).
make_iso() {
  mkdir -p "$SCRATCH/tree"
  seq 1 20000 > "$SCRATCH/tree/numbers.txt"
  truncate -s 4M "$SCRATCH/efi.img"
  mkfs.fat -n EFIBOOT "$SCRATCH/efi.img" > /dev/null
  xorriso -as mkisofs -quiet -o "$SCRATCH/old.img" -V OLDISO -J -r -partition_offset 16 \
    -append_partition 2 0xef "$SCRATCH/efi.img" -appended_part_as_gpt "$SCRATCH/tree" 2> /dev/null
  sgdisk --hybrid=1:2 "$SCRATCH/old.img" > /dev/null
  blkid -p "$SCRATCH/old.img" | grep -q 'TYPE="iso9660"' || fail "no ISO 9660 in the hybrid image"
}

# A Raspberry Pi style image: MBR, FAT32 boot partition at 4 MiB, ext4 root behind it.
make_pi() {
  truncate -s $((200 * MiB)) "$SCRATCH/old.img"
  printf 'label: dos\nstart=8192, size=131072, type=c\nstart=139264, type=83\n' |
    sfdisk -q "$SCRATCH/old.img"
  mkfs.fat -F 32 -n BOOT --offset 8192 "$SCRATCH/old.img" $((64 * 1024)) > /dev/null 2>&1
  mkfs.ext4 -q -F -L rootfs -E offset=$((139264 * 512)) "$SCRATCH/old.img" $((132 * 1024))k
}

# Where the old image had partitions (byte offsets), to look there afterwards.
old_partition_starts() {
  sfdisk -J "$SCRATCH/old.img" 2> /dev/null | sed -n 's/.*"start": *\([0-9]*\).*/\1/p' |
    while read -r s; do echo $((s * 512)); done
}

# Sparse media of sizes that give each file system and table once.
case "$CASE" in
  iso-512) make_iso; size=$((1024 * MiB)) ;;                # MBR, FAT16 at 1 MiB
  iso-4096) make_iso; size=$((8 * 1024 * MiB)) ;;          # MBR, FAT32 at 4 MiB
  pi-512) make_pi; size=$((40 * 1024 * MiB)) ;;            # MBR, exFAT at 16 MiB
  pi-4096) make_pi; size=$((2 * 1024 * 1024 * MiB + MiB)) ;; # GPT, exFAT at 16 MiB
  *) fail "unknown case $CASE" ;;
esac
old_starts=$(old_partition_starts)
[ -n "$old_starts" ] || fail "the old image names no partitions"

new_loop "$size" --sector-size "$ss"
disk=$DEV
backing=$(losetup -n -O BACK-FILE "$disk")
dd if="$SCRATCH/old.img" of="$disk" bs=1M oflag=direct conv=fsync status=none
# The old partitions that hold a file system (an ISO's gap partitions hold none).
old_fs=""
for s in $old_starts; do
  [ -n "$(blkid -p -O "$s" -s TYPE -o value "$disk")" ] && old_fs+=" $s"
done
[ -n "$old_fs" ] || fail "no old file system to clear in the image's partitions"

"$TOOL" apply "$disk" --label TESSAROLL --serial 0x5EED1234 > "$SCRATCH/layout" ||
  fail "format_tool: $(cat "$SCRATCH/layout")"
while IFS='=' read -r key value; do declare "$key=$value"; done < "$SCRATCH/layout"
echo "$summary on a $((size / MiB)) MiB medium with $ss-byte sectors"

# The disk: only the new table.
blkid -p -o export "$disk" > "$SCRATCH/blkid-disk" || true
want_pt=dos
[ "$table" = GPT ] && want_pt=gpt
grep -qx "PTTYPE=$want_pt" "$SCRATCH/blkid-disk" || fail "not the new table: $(cat "$SCRATCH/blkid-disk")"
grep -q '^TYPE=' "$SCRATCH/blkid-disk" && fail "an old file system on the disk: $(cat "$SCRATCH/blkid-disk")"
# (A GPT comes with its protective MBR.)
wipefs --noheadings --output TYPE "$disk" > "$SCRATCH/wipefs-disk"
grep -qx "$want_pt" "$SCRATCH/wipefs-disk" && ! grep -qvxE "$want_pt|PMBR" "$SCRATCH/wipefs-disk" ||
  fail "other signatures on the disk: $(wipefs "$disk")"
for s in $old_fs; do
  [ "$s" -eq "$partition_offset" ] && continue
  found=$(blkid -p -O "$s" -o export "$disk" || true)
  [ -z "$found" ] || fail "still something where an old partition was ($s): $found"
done

# An image smaller than the medium left its backup GPT in the middle, where no probe looks for it
# but where a repair tool would find a second, stale table.
old_backup=$(( $(stat -c %s "$SCRATCH/old.img") - 512 ))
if [ "$kind" = iso ]; then
  [ "$(dd if="$SCRATCH/old.img" bs=512 skip=$((old_backup / 512)) count=1 status=none | head -c 8)" = "EFI PART" ] ||
    fail "the hybrid image has no backup GPT at its end"
  [ "$(dd if="$disk" bs=512 skip=$((old_backup / 512)) count=1 status=none | head -c 8 | tr -d '\0')" = "" ] ||
    fail "the old backup GPT header is still there"
fi

# The kernel's view of the table: one partition, where the layout put it.
sfdisk -J "$disk" > "$SCRATCH/table"
[ "$(grep -c '"node"' "$SCRATCH/table")" -eq 1 ] || fail "not one partition: $(cat "$SCRATCH/table")"
grep -q "\"start\": *$((partition_offset / ss))," "$SCRATCH/table" || fail "partition: $(cat "$SCRATCH/table")"

# The partition: only the new file system, with its label.
DEV=$(losetup -f --show -o "$partition_offset" --sizelimit "$partition_bytes" \
  --sector-size "$ss" "$backing")
LOOPS+=("$DEV")
part=$DEV
want_type=vfat
[ "$fs" = exFAT ] && want_type=exfat
[ "$(blkid -p -s TYPE -o value "$part")" = "$want_type" ] || fail "not $fs: $(blkid -p "$part")"
[ "$(blkid -p -s LABEL -o value "$part")" = TESSAROLL ] || fail "label: $(blkid -p "$part")"
[ "$(wipefs --noheadings --output TYPE "$part" | sort -u)" = "$want_type" ] ||
  fail "other signatures in the partition: $(wipefs "$part")"

# A file written through the FUSE driver survives unmounting.
fuse_mount() {
  mkdir -p "$SCRATCH/mnt"
  if [ "$fs" = exFAT ]; then
    mount.exfat-fuse "$part" "$SCRATCH/mnt" 2> "$SCRATCH/mount.log" || fail "mount: $(cat "$SCRATCH/mount.log")"
  else
    fusefat -o rw+ "$part" "$SCRATCH/mnt" 2> "$SCRATCH/mount.log" || fail "mount: $(cat "$SCRATCH/mount.log")"
  fi
  MOUNTS+=("$SCRATCH/mnt")
}
fuse_unmount() {
  umount "$SCRATCH/mnt"
  for _ in $(seq 100); do mountpoint -q "$SCRATCH/mnt" || return 0; sleep 0.05; done
  fail "still mounted"
}
head -c $((3 * MiB + 77)) /dev/urandom > "$SCRATCH/payload"
fuse_mount
mkdir "$SCRATCH/mnt/dir"
cp "$SCRATCH/payload" "$SCRATCH/mnt/dir/payload.bin"
fuse_unmount
fuse_mount
cmp "$SCRATCH/payload" "$SCRATCH/mnt/dir/payload.bin" || fail "the file read back differs"
fuse_unmount

# And the file system's own checker still finds it clean, the file in it.
if [ "$fs" = exFAT ]; then
  fsck.exfat -n "$part" > "$SCRATCH/fsck" 2>&1 || fail "fsck.exfat: $(cat "$SCRATCH/fsck")"
else
  fsck.fat -n "$part" > "$SCRATCH/fsck" 2>&1 || fail "fsck.fat: $(cat "$SCRATCH/fsck")"
fi
tail -1 "$SCRATCH/fsck"
echo "1 passed, 0 failed"

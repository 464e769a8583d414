#!/usr/bin/env bash
# format (and the set-up that ends a wipe) on real loop devices, judged by blkid, wipefs, partx,
# fsck.fat, fsck.exfat and the file system drivers. Usage: format_test.sh CLI CASE
CLI=$1
CASE=$2
. "$(dirname "$0")/loop_lib.sh"
require_loop_devices
for tool in blkid wipefs partx fsck.fat fsck.exfat; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

MiB=$((1024 * 1024))
GiB=$((1024 * MiB))
TiB=$((1024 * GiB))

run() {  # run EXPECTED_EXIT ARGS...: runs the CLI on our own media only, checks the exit code
  local expected=$1
  shift
  set +e
  local command=("$CLI" "$@")
  [ "$1" != strace ] || command=("$@")  # the CLI run under strace, named in the arguments
  TESSAROLL_LOOP_REMOVABLE=$(IFS=,; echo "${LOOPS[*]}") "${command[@]}" > "$SCRATCH/out" 2> "$SCRATCH/err" < /dev/null
  local rc=$?
  set -e
  if [ "$rc" -ne "$expected" ]; then
    echo "--- stdout"; cat "$SCRATCH/out"; echo "--- stderr"; cat "$SCRATCH/err"
    fail "tessaroll-cli $* exited with $rc, expected $expected"
  fi
}

# part DISK SECTOR_SIZE: the disk's first partition as a loop device of its own, left in PART;
# its start and length in bytes in PSTART and PBYTES. (partx counts 512-byte units whatever the
# sector size.)
part() {
  local start sectors
  read -r start sectors < <(partx -g -n 1 -o START,SECTORS "$1") || fail "partx finds no partition on $1"
  PSTART=$((start * 512))
  PBYTES=$((sectors * 512))
  PART=$(losetup -f --show -b "$2" -o "$PSTART" --sizelimit "$PBYTES" "$1")
  LOOPS+=("$PART")
}

detach_last() {  # the last loop device attached, detached again (keeps the pool small)
  losetup -d "${LOOPS[-1]}"
  unset 'LOOPS[-1]'
}

# fsck_clean FSTYPE DEVICE WHAT: the checker of the file system finds nothing to complain about.
fsck_clean() {
  local rc=0
  case $1 in
  vfat) fsck.fat -n "$2" > "$SCRATCH/fsck" 2>&1 || rc=$? ;;
  exfat) fsck.exfat -n "$2" > "$SCRATCH/fsck" 2>&1 || rc=$? ;;
  *) fail "no checker for $1" ;;
  esac
  [ $rc -eq 0 ] || { cat "$SCRATCH/fsck"; fail "fsck of $1 finds faults ($3)"; }
  # fsck.fat reports some repairs it would make with exit 0 under -n: none is expected.
  ! grep -qiE "would|corrupt|differ|invalid|not valid|auto-|bad " "$SCRATCH/fsck" ||
    { cat "$SCRATCH/fsck"; fail "fsck of $1 would repair something ($3)"; }
}

# fingerprint FILE: checksums of FILE's first and last 32 MiB and of its allocation (of the
# whole too where it is small): cheap on a sparse file of terabytes, where a write anywhere
# allocates, and a whole checksum is not.
fingerprint() {
  local size
  size=$(stat -c %s "$1")
  { head -c $((32 * MiB)) "$1"; tail -c $((32 * MiB)) "$1"; } | md5sum
  sync "$1"
  stat -c '%b %s' "$1"
  [ "$size" -le $((256 * MiB)) ] && md5sum < "$1"
  true
}

gpt_header_at() {  # gpt_header_at DEVICE BYTE: a GPT header's signature starts there
  [ "$(dd if="$1" bs=512 skip=$(($2 / 512)) count=1 status=none | head -c 8 | od -An -c | tr -d ' ')" = EFIPART ]
}

case "$CASE" in
sizes)
  # Every size class SD cards ship with, on both sides of each boundary: table, file system,
  # partition type and place, and a checker that finds it clean.
  while read -r size sector pttype fstype version offset mbrtype; do
    [ -n "$size" ] || continue
    what="$size bytes, $sector-byte sectors"
    if ! truncate -s "$size" "$SCRATCH/size-probe" 2>/dev/null; then
      echo "SKIPPED part: $SCRATCH cannot hold a sparse file of $size bytes" >&2
      continue
    fi
    rm -f "$SCRATCH/size-probe"
    new_loop "$size" -b "$sector"; dev=$DEV
    # Leftovers a set-up must not leave: random bytes where the new structures go.
    head -c $((2 * MiB)) /dev/urandom | dd of="$dev" bs=1M conv=notrunc status=none
    started=$(date +%s.%N)
    run 0 format -y "$dev"
    ended=$(date +%s.%N)
    echo "format of $what: $(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.2f", b - a }') s, $(grep '^format:' "$SCRATCH/err" | tail -n1)"
    [ "$(blkid -p -o value -s PTTYPE "$dev")" = "$pttype" ] ||
      { blkid -p "$dev"; fail "no $pttype table ($what)"; }
    part "$dev" "$sector"
    [ "$PSTART" -eq "$offset" ] || fail "the partition starts at byte $PSTART, not $offset ($what)"
    if [ "$pttype" = dos ]; then
      # An MBR's partition runs to the medium's end: nothing is lost.
      [ $((PSTART + PBYTES)) -eq "$size" ] || fail "the partition ends at byte $((PSTART + PBYTES)) of $size ($what)"
    else
      # A GPT's backup table lies behind the partition, within the medium.
      [ $((PSTART + PBYTES)) -le $((size - 33 * sector)) ] || fail "the partition overlaps the backup GPT ($what)"
    fi
    type=$(partx -g -n 1 -o TYPE "$dev" | tr -d ' ')
    [ "${type,,}" = "$mbrtype" ] || fail "partition type $type, not $mbrtype ($what)"
    [ "$(blkid -p -o value -s TYPE "$PART")" = "$fstype" ] || { blkid -p "$PART"; fail "no $fstype ($what)"; }
    if [ "$version" != - ]; then
      [ "$(blkid -p -o value -s VERSION "$PART")" = "$version" ] || { blkid -p "$PART"; fail "not $version ($what)"; }
    fi
    fsck_clean "$fstype" "$PART" "$what"
    detach_last
    detach_last
    rm -f "$SCRATCH"/medium.*
  done <<EOF
$((8 * MiB)) 512 dos vfat FAT12 $((256 * 1024)) 0x1
$((64 * MiB)) 512 dos vfat FAT16 $MiB 0xe
$GiB 512 dos vfat FAT16 $MiB 0xe
$((4 * GiB)) 512 dos vfat FAT32 $((4 * MiB)) 0xc
$((32 * GiB)) 512 dos vfat FAT32 $((4 * MiB)) 0xc
$((32 * GiB + MiB)) 512 dos exfat - $((16 * MiB)) 0x7
$((128 * GiB)) 512 dos exfat - $((16 * MiB)) 0x7
$((2 * TiB + MiB)) 512 gpt exfat - $((16 * MiB)) ebd0a0a2-b9e5-4433-87c0-68b6b72699c7
$GiB 4096 dos vfat FAT16 $MiB 0xe
$((128 * GiB)) 4096 dos exfat - $((16 * MiB)) 0x7
$((2 * TiB + MiB)) 4096 gpt exfat - $((16 * MiB)) ebd0a0a2-b9e5-4433-87c0-68b6b72699c7
EOF
  ;;

old-contents)
  # Media that held what people write onto them: a hybrid ISO (ISO 9660, an MBR naming its
  # partitions and a GPT, the backup GPT either where the image ended or moved to the medium's
  # end) and a Raspberry Pi style image (FAT32 boot partition at 4 MiB, ext4 root), the latter
  # also on 4096-byte sectors, where its table still counts 512-byte units. Afterwards blkid and
  # wipefs find only the new table and file system, and nothing of the old ones where they were.
  command -v xorriso >/dev/null || skip "xorriso is not installed"
  command -v sgdisk >/dev/null || skip "sgdisk is not installed (gdisk)"
  command -v mkfs.vfat >/dev/null && command -v mkfs.ext4 >/dev/null || skip "mkfs.vfat or mkfs.ext4 is missing"
  mkdir -p "$SCRATCH/iso"
  head -c $((8 * MiB)) /dev/urandom > "$SCRATCH/iso/blob"
  echo "old contents" > "$SCRATCH/iso/readme.txt"
  truncate -s 2M "$SCRATCH/efi.img"
  mkfs.vfat -n OLDEFI "$SCRATCH/efi.img" >/dev/null
  xorriso -as mkisofs -o "$SCRATCH/hybrid.iso" -V OLDISO -R -J -partition_offset 16 \
    -appended_part_as_gpt -append_partition 2 C12A7328-F81F-11D2-BA4B-00A0C93EC93B "$SCRATCH/efi.img" \
    "$SCRATCH/iso" > "$SCRATCH/xorriso.log" 2>&1 || { cat "$SCRATCH/xorriso.log"; fail "xorriso failed"; }
  # An MBR that names the ISO and EFI partitions besides the GPT, as hybrid images have.
  sgdisk -h 1:2 "$SCRATCH/hybrid.iso" > "$SCRATCH/sgdisk.log" 2>&1 || { cat "$SCRATCH/sgdisk.log"; fail "sgdisk -h failed"; }

  # The Pi image is built in a file, through loop devices on its partitions.
  truncate -s 192M "$SCRATCH/pi.img"
  printf 'label: dos\nstart=8192,size=131072,type=c\nstart=139264,type=83\n' | sfdisk -q "$SCRATCH/pi.img"
  LOOPS+=("$(losetup -f --show -o $((4 * MiB)) --sizelimit $((64 * MiB)) "$SCRATCH/pi.img")")
  mkfs.vfat -F 32 -n BOOT "${LOOPS[-1]}" >/dev/null
  detach_last
  LOOPS+=("$(losetup -f --show -o $((68 * MiB)) "$SCRATCH/pi.img")")
  mkfs.ext4 -q -F -L rootfs "${LOOPS[-1]}"
  detach_last

  # Does this kernel read MBRs at all (some are built without any partition table support)?
  truncate -s 4M "$SCRATCH/scan.img"
  printf 'label: dos\n,\n' | sfdisk -q "$SCRATCH/scan.img"
  LOOPS+=("$(losetup -f --show -P "$SCRATCH/scan.img")")
  kernel_reads_mbr=no
  [ ! -e "/sys/block/${LOOPS[-1]#/dev/}/${LOOPS[-1]#/dev/}p1" ] || kernel_reads_mbr=yes
  detach_last
  if [ "$kernel_reads_mbr" = no ]; then
    if command -v strace >/dev/null; then
      echo "This kernel reads no MBR: strace shows whether it is asked to read the new table" >&2
    else
      echo "This kernel reads no MBR and strace is missing: whether it is asked to read the new table is not checked" >&2
    fi
  fi

  while read -r name image sector move; do
    [ -n "$name" ] || continue
    what="$name, $sector-byte sectors"
    # With partition scanning: the kernel's view of the table must change with it.
    new_loop $((256 * MiB)) -b "$sector" -P; dev=$DEV
    dd if="$image" of="$dev" bs=1M status=none
    [ "$move" = no ] || sgdisk -e "$dev" > "$SCRATCH/sgdisk.log" 2>&1 || { cat "$SCRATCH/sgdisk.log"; fail "sgdisk -e failed"; }
    blockdev --rereadpt "$dev"
    sys=/sys/block/${dev#/dev/}
    # (A kernel built without GPT support sees none on the hybrid ISO: its MBR defers to the GPT.)
    [ -e "$sys/${dev#/dev/}p1" ] || [ "$name" != pi ] || [ "$kernel_reads_mbr" = no ] ||
      fail "the kernel sees no old partition ($what)"
    # The oracles see the old contents before: else they would prove nothing after.
    starts=$(partx -g -o START "$dev" 2>/dev/null | awk '{ print $1 * 512 }' || true)
    headers=
    case $name in
    iso*)
      wipefs -n -p -i "$dev" | cut -d, -f4 | sort -u > "$SCRATCH/before-types"
      grep -qx iso9660 "$SCRATCH/before-types" && grep -qx gpt "$SCRATCH/before-types" ||
        fail "the hybrid ISO is not seen as such ($what): $(cat "$SCRATCH/before-types")"
      [ -n "$starts" ] || fail "partx finds no old partition ($what)"
      # The GPT headers a reader finds: the primary one and the backup it names.
      alternate=$(od -An -t u8 -j $((512 + 32)) -N 8 "$dev" | tr -d ' ')
      headers="512 $((alternate * 512))"
      for at in $headers; do
        gpt_header_at "$dev" "$at" ||
          fail "no GPT header at byte $at before ($what)"
      done
      ;;
    pi)
      # On 4096-byte sectors partx reads the 512-byte numbers as sectors of 4096: the places
      # are known from the image itself.
      starts="$((4 * MiB)) $((68 * MiB))"
      [ "$(blkid -p -o value -s TYPE -O $((68 * MiB)) "$dev")" = ext4 ] || fail "no ext4 in the Pi image ($what)"
      [ "$(blkid -p -o value -s TYPE -O $((4 * MiB)) "$dev")" = vfat ] || fail "no FAT in the Pi image ($what)"
      ;;
    esac
    if [ "$kernel_reads_mbr" = no ] && command -v strace >/dev/null; then
      # The kernel's view cannot show it here: the request itself is what is seen.
      # A sanitizer's leak check cannot run under ptrace: the sanitizer build leaves it out here.
      ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
        run 0 strace -f -y -qq -e trace=ioctl -o "$SCRATCH/strace" "$CLI" format -y "$dev"
      grep -qF "<$dev>, BLKRRPART" "$SCRATCH/strace" || fail "the kernel was not asked to read the new table ($what)"
    else
      run 0 format -y "$dev"
    fi
    blkid -p -o export "$dev" > "$SCRATCH/blkid"
    grep -qx PTTYPE=dos "$SCRATCH/blkid" || { cat "$SCRATCH/blkid"; fail "no new MBR ($what)"; }
    ! grep -q "^TYPE=" "$SCRATCH/blkid" || { cat "$SCRATCH/blkid"; fail "blkid still finds a file system on the disk ($what)"; }
    types=$(wipefs -n -p -i "$dev" | cut -d, -f4 | sort -u | tr '\n' ' ')
    [ "$types" = "dos " ] || { wipefs -n "$dev"; fail "wipefs finds $types on the disk, not only the new MBR ($what)"; }
    # No GPT header is left where a reader looks, the backup included, wherever the old image
    # put it. (A backup that sgdisk moved away from the image's end leaves its old copy there,
    # which nothing names: old data like the rest.)
    for at in ${headers:-}; do
      ! gpt_header_at "$dev" "$at" ||
        fail "the old GPT header at byte $at is left ($what)"
    done
    part "$dev" "$sector"
    types=$(wipefs -n -p -i "$PART" | cut -d, -f4 | sort -u | tr '\n' ' ')
    [ "$types" = "vfat " ] || { wipefs -n "$PART"; fail "wipefs finds $types on the partition, not only the new FAT ($what)"; }
    [ "$(blkid -p -o value -s TYPE "$PART")" = vfat ] || fail "no new FAT ($what)"
    fsck_clean vfat "$PART" "$what"
    # The kernel was asked to read the new table: one partition, where the new one is.
    if [ "$kernel_reads_mbr" = yes ]; then
      kernel=$(cd "$sys" && for p in "${dev#/dev/}"p*; do
                 if [ -e "$p/start" ]; then echo "$p:$(($(cat "$p/start") * 512))"; fi
               done | tr '\n' ' ')
      [ "$kernel" = "${dev#/dev/}p1:$PSTART " ] || fail "the kernel sees the partitions $kernel, not only p1 at $PSTART ($what)"
    fi
    # Where each old partition began, nothing is found any more but the new file system.
    for start in $starts; do
      [ "$start" -ne "$PSTART" ] || continue
      found=$(blkid -p -o value -s TYPE -O "$start" "$dev" || true)
      [ -z "$found" ] || fail "the old $found at byte $start is still found ($what)"
    done
    detach_last
    detach_last
    rm -f "$SCRATCH"/medium.*
  done <<EOF
iso-where-it-ended $SCRATCH/hybrid.iso 512 no
iso-moved-to-the-end $SCRATCH/hybrid.iso 512 yes
pi $SCRATCH/pi.img 512 no
pi $SCRATCH/pi.img 4096 no
EOF
  ;;

mount)
  # What the set-up lays out is what a driver takes: a file written, unmounted, read back
  # identical after mounting again, and the checker finds the file system clean after it. The
  # kernel's driver where it has one, else the FUSE one Debian has.
  head -c $((3 * MiB + 123)) /dev/urandom > "$SCRATCH/payload"
  while read -r size fstype; do
    [ -n "$size" ] || continue
    what="$fstype on $size bytes"
    new_loop "$size"; dev=$DEV
    run 0 format -y --label DATA "$dev"
    part "$dev" 512
    [ "$(blkid -p -o value -s TYPE "$PART")" = "$fstype" ] || fail "not $fstype ($what)"
    dir="$SCRATCH/mnt-$fstype"
    mkdir -p "$dir"
    for round in write read; do
      driver=kernel
      if ! mount -t "$fstype" "$PART" "$dir" 2> "$SCRATCH/mount.err"; then
        grep -q "unknown filesystem type" "$SCRATCH/mount.err" || { cat "$SCRATCH/mount.err"; fail "the kernel refuses to mount it ($what)"; }
        [ "$round" = read ] || echo "The kernel has no $fstype driver: mounting with FUSE" >&2
        # In the foreground and in the background, to wait for it after unmounting: a FUSE
        # daemon may still write when umount returns.
        case $fstype in
        vfat)
          command -v fusefat >/dev/null || { echo "SKIPPED part: no kernel vfat driver and fusefat is not installed" >&2; break; }
          driver=fusefat
          fusefat -f -o rw+ "$PART" "$dir" > "$SCRATCH/fuse.log" 2>&1 &
          ;;
        exfat)
          command -v mount.exfat-fuse >/dev/null || { echo "SKIPPED part: no kernel exfat driver and exfat-fuse is not installed" >&2; break; }
          driver=exfat-fuse
          mount.exfat-fuse -d "$PART" "$dir" > "$SCRATCH/fuse.log" 2>&1 &
          ;;
        esac
        fuse_pid=$!
        for _ in $(seq 100); do mountpoint -q "$dir" && break; sleep 0.05; done
        mountpoint -q "$dir" || { cat "$SCRATCH/fuse.log"; fail "$driver does not mount it ($what)"; }
      fi
      MOUNTS+=("$dir")
      if [ "$round" = write ]; then
        mkdir "$dir/sub"
        cp "$SCRATCH/payload" "$dir/sub/payload.bin"
        echo "hello" > "$dir/hello.txt"
      else
        cmp "$SCRATCH/payload" "$dir/sub/payload.bin" || fail "the file read back differs ($what, $driver)"
        [ "$(cat "$dir/hello.txt")" = hello ] || fail "the small file read back differs ($what, $driver)"
      fi
      sync
      umount "$dir"
      unset 'MOUNTS[-1]'
      if [ "$driver" != kernel ]; then
        timeout 20 tail --pid="$fuse_pid" -s 0.05 -f /dev/null || fail "$driver does not end after unmounting"
        wait "$fuse_pid" || { cat "$SCRATCH/fuse.log"; fail "$driver failed ($what)"; }
      fi
    done
    echo "$what: mounted by $driver"
    fsck_clean "$fstype" "$PART" "$what, after writing"
    detach_last
    detach_last
    rm -f "$SCRATCH"/medium.*
  done <<EOF
$((4 * GiB)) vfat
$((32 * GiB + MiB)) exfat
EOF
  ;;

refusals)
  # Asked for what the medium or the file system cannot take: exit 2, the reason said, and
  # not a byte of the medium changed (on the sparse 2 TiB one: its ends and its allocation).
  while IFS='|' read -r size sector args text; do
    [ -n "$size" ] || continue
    read -ra argv <<< "$args"
    what="format $args on $size bytes, $sector-byte sectors"
    new_loop "$size" -b "$sector"; dev=$DEV
    if [ "$size" -le $((64 * MiB)) ]; then
      head -c "$size" /dev/urandom > "$dev"
    else
      head -c $((32 * MiB)) /dev/urandom | dd of="$dev" bs=1M status=none
      head -c $((32 * MiB)) /dev/urandom | dd of="$dev" bs=1M seek=$((size / MiB - 32)) status=none
    fi
    sync
    before=$(fingerprint "$(losetup -n -O BACK-FILE "$dev" | sed 's/ *$//')")
    run 2 format -y "${argv[@]}" "$dev"
    grep -qF "$text" "$SCRATCH/err" || { cat "$SCRATCH/err"; fail "not the reason expected ($what)"; }
    tail -n1 "$SCRATCH/err" | grep -qx "The medium was not changed" || { cat "$SCRATCH/err"; fail "the state is not said ($what)"; }
    blockdev --flushbufs "$dev"
    after=$(fingerprint "$(losetup -n -O BACK-FILE "$dev" | sed 's/ *$//')")
    [ "$before" = "$after" ] || fail "the refused medium changed ($what)"
    detach_last
    rm -f "$SCRATCH"/medium.*
  done <<EOF
$((64 * MiB))|512|--label ABCDEFGHIJKL|A FAT volume label holds at most 11 characters; "ABCDEFGHIJKL" has 12.
$((64 * MiB))|512|--label a*b|A FAT volume label cannot contain "*".
$((64 * MiB))|512|--fs exfat --label a*b|An exFAT volume label cannot contain "*".
$((64 * MiB))|512|--label ÄÖÜ€|A FAT volume label is stored in code page 850, which has no
$((2 * TiB + MiB))|512|--fs fat32|FAT32 cannot hold a medium larger than 2 TiB
$((32 * MiB))|512|--fs fat32|is too small for FAT32 with 512-byte sectors: FAT32 needs at least 65,525 clusters.
$((128 * MiB))|4096|--fs fat32|is too small for FAT32 with 4096-byte sectors: FAT32 needs at least 65,525 clusters.
EOF
  ;;

two-media)
  # Media set up in one run are each complete and each their own: a system that sees both at
  # once tells them apart by the table's and the file system's identities.
  new_loop 64M; first=$DEV
  new_loop 64M; second=$DEV
  run 0 format -y --fs exfat --label TWIN "$first" "$second"
  ids=()
  for dev in "$first" "$second"; do
    [ "$(blkid -p -o value -s PTTYPE "$dev")" = dos ] || fail "no MBR on $dev"
    ids+=("$(blkid -p -o value -s PTUUID "$dev")")
    part "$dev" 512
    [ "$(blkid -p -o value -s TYPE "$PART")" = exfat ] || fail "no exFAT on $dev"
    [ "$(blkid -p -o value -s LABEL "$PART")" = TWIN ] || fail "not the label on $dev"
    ids+=("$(blkid -p -o value -s UUID "$PART")")
    fsck_clean exfat "$PART" "$dev"
  done
  [ "${ids[0]}" != "${ids[2]}" ] || fail "both tables have the identity ${ids[0]}"
  [ "${ids[1]}" != "${ids[3]}" ] || fail "both file systems have the serial ${ids[1]}"
  ;;

speed)
  # A medium is set up in seconds whatever its size: only its ends and structures are written.
  new_loop 64G; dev=$DEV
  started=$(date +%s.%N)
  run 0 format -y "$dev"
  ended=$(date +%s.%N)
  took=$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.2f", b - a }')
  echo "format -y of a 64 GiB medium: $took s"
  awk -v t="$took" 'BEGIN { exit !(t <= 3) }' || fail "format took $took s, more than 3 s"
  ;;

wipe)
  # By default a wipe ends with the set-up: a clean FAT with the label asked for. Without it the
  # medium holds no table any more, though it had one.
  new_loop 64M; dev=$DEV
  head -c $((64 * MiB)) /dev/urandom > "$dev"
  run 0 wipe -y --label WIPED "$dev"
  [ "$(blkid -p -o value -s PTTYPE "$dev")" = dos ] || fail "no MBR after the wipe"
  part "$dev" 512
  fsck_clean vfat "$PART" "after wipe"
  [ "$(blkid -p -o value -s LABEL "$PART")" = WIPED ] || fail "not the label asked for: $(blkid -p "$PART")"
  detach_last
  run 0 wipe -y --no-format "$dev"
  rc=0
  blkid -p "$dev" > "$SCRATCH/blkid" || rc=$?
  [ $rc -eq 2 ] || { cat "$SCRATCH/blkid"; fail "blkid -p still finds something after wipe --no-format (exit $rc)"; }
  [ -z "$(wipefs -n -p -i "$dev")" ] || fail "wipefs still finds: $(wipefs -n "$dev")"
  ;;

*)
  fail "unknown case $CASE"
  ;;
esac
echo "PASSED: $CASE"

#!/usr/bin/env bash
# Images with a bmaptool block map through tessaroll-cli on real loop devices: only the mapped
# ranges are written, the rest of the medium keeps what it held.
# Usage: bmap_loop_test.sh CLI CASE
CLI=$1
CASE=$2
# shellcheck source=tests/e2e/loop_lib.sh
. "$(dirname "$0")/loop_lib.sh"
require_loop_devices
trap 'exit 143' TERM
trap 'exit 130' INT

for t in bmaptool mkfs.ext4 xz; do command -v "$t" >/dev/null || skip "$t is not installed"; done

MiB=$((1024 * 1024))

run() {  # run DEVICE EXPECTED_EXIT ARGS...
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

# The device, read past any cache, equals FILE.
device_holds() {
  dd if="$1" iflag=direct bs=1M status=none | cmp - "$2"
}

# An ext4 file system of 24 MiB with some files in it, its map made by bmaptool, and a medium
# of 32 MiB full of noise, so that an unmapped block written anyway shows.
make_image() {
  mkdir -p "$SCRATCH/files/sub"
  head -c $((3 * MiB + 123)) /dev/urandom > "$SCRATCH/files/a.bin"
  seq 1 200000 > "$SCRATCH/files/sub/numbers.txt"
  cp /etc/os-release "$SCRATCH/files/"
  mkfs.ext4 -q -F -d "$SCRATCH/files" "$SCRATCH/os.img" 24M
  bmaptool -q create -o "$SCRATCH/os.img.bmap" "$SCRATCH/os.img"
  head -c $((32 * MiB)) /dev/urandom > "$SCRATCH/noise"
  new_loop 32M
  dd if="$SCRATCH/noise" of="$DEV" bs=1M oflag=direct conv=fsync status=none
}

# What the medium must hold: the noise, with the image's mapped blocks laid over it.
expected_medium() {
  cp "$SCRATCH/noise" "$SCRATCH/expected"
  local block ranges first last
  block=$(sed -n 's:.*<BlockSize> *\([0-9]*\) *</BlockSize>.*:\1:p' "$SCRATCH/os.img.bmap")
  ranges=$(sed -n 's:.*<Range[^>]*> *\([0-9-]*\) *</Range>.*:\1:p' "$SCRATCH/os.img.bmap")
  [ -n "$ranges" ] || fail "bmaptool made a map without ranges"
  for r in $ranges; do
    first=${r%-*}
    last=${r#*-}
    dd if="$SCRATCH/os.img" of="$SCRATCH/expected" bs="$block" skip="$first" seek="$first" \
       count=$((last - first + 1)) conv=notrunc status=none
  done
}

case "$CASE" in
  write-mapped)
    # Found beside the image, named on the first line, written and checked range by range.
    make_image
    expected_medium
    run "$DEV" 0 write -y "$SCRATCH/os.img" "$DEV"
    head -n 1 "$SCRATCH/err" | grep -qF "Block map: $SCRATCH/os.img.bmap" ||
      show_fail "the first line does not name the map"
    grep -q "verified" "$SCRATCH/err" || show_fail "no verified summary"
    device_holds "$DEV" "$SCRATCH/expected" || fail "the medium is not the noise with the mapped ranges"
    ;;
  write-compressed)
    # os.img.xz finds os.img.bmap; --bmap names a map anywhere.
    make_image
    expected_medium
    xz -T1 -c "$SCRATCH/os.img" > "$SCRATCH/os.img.xz"
    run "$DEV" 0 write -y "$SCRATCH/os.img.xz" "$DEV"
    head -n 1 "$SCRATCH/err" | grep -qF "Block map: $SCRATCH/os.img.bmap" ||
      show_fail "the first line does not name the map"
    device_holds "$DEV" "$SCRATCH/expected" || fail "the medium is not the noise with the mapped ranges"
    dd if="$SCRATCH/noise" of="$DEV" bs=1M oflag=direct conv=fsync status=none
    mkdir "$SCRATCH/maps"
    mv "$SCRATCH/os.img.bmap" "$SCRATCH/maps/other.bmap"
    run "$DEV" 0 write -y --bmap "$SCRATCH/maps/other.bmap" "$SCRATCH/os.img.xz" "$DEV"
    device_holds "$DEV" "$SCRATCH/expected" || fail "--bmap: the medium is not as mapped"
    ;;
  no-bmap-and-refusals)
    make_image
    run "$DEV" 0 write -y --no-bmap "$SCRATCH/os.img" "$DEV"
    grep -q "Block map" "$SCRATCH/err" && show_fail "--no-bmap still used the map"
    dd if="$DEV" iflag=direct bs=1M count=24 status=none | cmp - "$SCRATCH/os.img" ||
      fail "--no-bmap did not write the whole image"
    # A map of another image is refused before anything is written.
    dd if="$SCRATCH/noise" of="$DEV" bs=1M oflag=direct conv=fsync status=none
    truncate -s 20M "$SCRATCH/os.img"
    run "$DEV" 2 write -y "$SCRATCH/os.img" "$DEV"
    grep -q "The block map does not fit the image" "$SCRATCH/err" || show_fail "no refusal text"
    grep -qx "The medium was not changed" "$SCRATCH/err" || show_fail "the refusal does not say the medium was not changed"
    device_holds "$DEV" "$SCRATCH/noise" || fail "a refused map still wrote"
    # A damaged map is refused before the medium is even looked at.
    head -c 300 "$SCRATCH/os.img.bmap" > "$SCRATCH/broken.bmap"
    run "$DEV" 2 write -y --bmap "$SCRATCH/broken.bmap" "$SCRATCH/os.img" "$DEV"
    grep -q "cannot be used: it is no well-formed XML" "$SCRATCH/err" || show_fail "no text for the damaged map"
    # A map without ranges would write nothing and still report a verified write.
    sed -e '/<Range/d' -e '/BmapFileChecksum/d' \
        -e 's:<MappedBlocksCount>.*</MappedBlocksCount>:<MappedBlocksCount> 0 </MappedBlocksCount>:' \
        "$SCRATCH/os.img.bmap" > "$SCRATCH/empty.bmap"
    grep -q "<BlockMap>" "$SCRATCH/empty.bmap" || fail "the map without ranges has no <BlockMap>"
    run "$DEV" 2 write -y --bmap "$SCRATCH/empty.bmap" "$SCRATCH/os.img" "$DEV"
    grep -q "The block map lists no data" "$SCRATCH/err" || show_fail "no text for the map without ranges"
    device_holds "$DEV" "$SCRATCH/noise" || fail "a map without ranges still wrote"
    ;;
  checksum-fails)
    # A mapped range whose bytes do not match their checksum (the image damaged at the start of its
    # largest range): the write fails there, and the medium holds what its state line says of the
    # image the map describes, the noise still between the ranges. Bytes that failed their
    # checksum are no part of it.
    make_image
    expected_medium
    block=$(sed -n 's:.*<BlockSize> *\([0-9]*\) *</BlockSize>.*:\1:p' "$SCRATCH/os.img.bmap")
    largest=$(sed -n 's:.*<Range[^>]*> *\([0-9-]*\) *</Range>.*:\1:p' "$SCRATCH/os.img.bmap" |
              awk -F- '{ n = ($2 == "" ? $1 : $2) - $1; if (n > most) { most = n; first = $1 } } END { print first }')
    [ "$largest" -gt 0 ] || fail "the largest range is the first: no range to fail after another"
    cp "$SCRATCH/os.img" "$SCRATCH/bad.img"
    cp "$SCRATCH/os.img.bmap" "$SCRATCH/bad.img.bmap"
    at=$((largest * block + 100))
    printf '%b' "\\x$(printf '%02x' $(( ($(od -An -tu1 -j $at -N1 "$SCRATCH/os.img") + 1) % 256 )))" |
      dd of="$SCRATCH/bad.img" bs=1 seek=$at conv=notrunc status=none
    ! cmp -s "$SCRATCH/os.img" "$SCRATCH/bad.img" || fail "the image was not damaged"
    run "$DEV" 1 write -y "$SCRATCH/bad.img" "$DEV"
    grep -q "does not match its block map" "$SCRATCH/err" || show_fail "no text for the damaged range"
    said=$(state_amount "$SCRATCH/err")
    [ -n "$said" ] || show_fail "no line says what the medium holds"
    held=$(held_bytes "$DEV" "$SCRATCH/expected")
    [ "$held" -ge "$(mb_bytes "$said")" ] ||
      show_fail "the medium is said to hold the first $said MB of the image; it holds $held bytes of it ($(mb_text "$held") MB; the damaged byte is at $at)"
    ;;
  *)
    fail "unknown case $CASE"
    ;;
esac
echo "PASSED: $CASE"

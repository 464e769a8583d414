# Shared by the loop-device tests: scratch space, loop devices and clean-up on every way out.
# Exit code 77 means "skipped" to CTest.

set -euo pipefail

SCRATCH=$(mktemp -d /tmp/tessaroll-e2e.XXXXXX)
LOOPS=()
MOUNTS=()

cleanup() {
  local m l
  for m in "${MOUNTS[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  for l in "${LOOPS[@]}"; do losetup -d "$l" 2>/dev/null || true; done
  rm -rf "$SCRATCH"
}
trap cleanup EXIT

skip() {
  echo "SKIPPED: $*"
  exit 77
}

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

require_loop_devices() {
  [ "$(id -u)" -eq 0 ] || skip "loop-device tests need root"
  command -v losetup >/dev/null || skip "losetup is not installed"
  truncate -s 1M "$SCRATCH/probe.img"
  local probe
  probe=$(losetup -f --show "$SCRATCH/probe.img" 2>/dev/null) || skip "losetup is not permitted here"
  losetup -d "$probe"
}

# new_loop SIZE [losetup options...]: a file-backed loop device, its node left in DEV. (Not
# called in a command substitution: the clean-up list must be kept in this shell.)
new_loop() {
  local size=$1
  shift
  local file
  file=$(mktemp "$SCRATCH/medium.XXXXXX")
  truncate -s "$size" "$file"
  DEV=$(losetup -f --show "$@" "$file")
  LOOPS+=("$DEV")
}

mount_at() {  # mount_at DEVICE DIR
  mkdir -p "$2"
  mount "$1" "$2"
  MOUNTS+=("$2")
}

is_mounted() {
  local majmin
  majmin=$(printf '%d:%d' "$(stat -c '0x%t' "$1")" "$(stat -c '0x%T' "$1")")
  awk -v mm="$majmin" '$3 == mm { found = 1 } END { exit !found }' /proc/self/mountinfo
}

# The byte pattern a wipe leaves: per chunk of 1024 sectors, 0x01 over 1024 bytes, then zeros.
wipe_pattern() {  # wipe_pattern SIZE SECTOR_SIZE FILE
  local chunk=$(( $2 * 1024 ))
  {
    for _ in $(seq 1024); do printf '\001'; done
    head -c $(( chunk - 1024 )) /dev/zero
  } > "$SCRATCH/chunk"
  : > "$3"
  local n=$(( $1 / chunk ))
  for _ in $(seq "$n"); do cat "$SCRATCH/chunk"; done >> "$3"
  head -c $(( $1 - n * chunk )) "$SCRATCH/chunk" >> "$3"
}

# Can the whole disk be claimed exclusively (nobody holds or mounts it)? perl is always there.
claimable() {
  perl -e 'use Fcntl; sysopen(my $f, $ARGV[0], O_RDONLY | O_EXCL) or exit 1' "$1"
}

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

# --- Media that fail on command: loop devices on faultfs (tests/fuse/faultfs.cpp) ---
# A loop device on a FUSE file must be detached before its file system goes, and that file
# system must go even when a case fails half-way: they get a clean-up of their own, run before
# the one above.
FAULTFS=${FAULTFS:-}
FAULT_LOOPS=()
FAULT_MOUNTS=()
FAULT_PIDS=()
JOB_PIDS=()  # jobs a case started in the background: a failed case may leave them running

fault_cleanup() {
  local rc=$? l m p leaked=()
  for m in "${FAULT_MOUNTS[@]}"; do echo clear > "$m/control" 2>/dev/null || true; done
  for p in "${JOB_PIDS[@]}"; do
    kill -KILL "$p" 2>/dev/null || continue
    timeout 10 tail --pid="$p" -s 0.05 -f /dev/null || true
  done
  for l in "${FAULT_LOOPS[@]}"; do
    losetup -d "$l" 2>/dev/null || true
    # Detaching a device that is still open only marks it; wait until it is really gone.
    for _ in $(seq 100); do losetup "$l" >/dev/null 2>&1 || break; sleep 0.05; done
    # Still ours and attached: something the case ran still holds the medium open.
    if losetup "$l" 2>/dev/null | grep -qF "$SCRATCH/"; then leaked+=("$l"); fi
  done
  for m in "${FAULT_MOUNTS[@]}"; do
    timeout 10 fusermount3 -u "$m" 2>/dev/null || timeout 10 fusermount3 -u -z "$m" 2>/dev/null || true
  done
  for p in "${FAULT_PIDS[@]}"; do
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
    if kill -0 "$p" 2>/dev/null; then kill -KILL "$p" 2>/dev/null || true; fi
  done
  cleanup
  if [ ${#leaked[@]} -gt 0 ]; then
    echo "FAILED: still attached after the case (held open): ${leaked[*]}" >&2
    [ "$rc" -ne 0 ] || exit 1
  fi
}

require_faultfs() {
  [ -e /dev/fuse ] || skip "/dev/fuse is missing (no FUSE here)"
  command -v fusermount3 >/dev/null || skip "fusermount3 is not installed (fuse3)"
  { [ -n "$FAULTFS" ] && [ -x "$FAULTFS" ]; } || skip "faultfs was not built (libfuse3-dev missing)"
  trap fault_cleanup EXIT
  ( exec 3<> /dev/fuse ) 2>/dev/null || skip "/dev/fuse cannot be opened here"
  truncate -s 1M "$SCRATCH/fuse-probe"
  local log="$SCRATCH/fuse-probe.mnt.log"
  faultfs_start "$SCRATCH/fuse-probe" "$SCRATCH/fuse-probe.mnt" && return 0
  # Where the system forbids the mount, skip; anything else is faultfs's own fault.
  if grep -qiE "not permitted|permission denied|device not found" "$log"; then
    skip "FUSE mounts are not permitted here: $(cat "$log")"
  fi
  fail "faultfs did not come up: $(cat "$log")"
}

# faultfs_start BACKING_FILE MOUNTPOINT: serves BACKING_FILE as MOUNTPOINT/medium; false if the
# mount does not come up within 10 s. Root mounts it and root's loop driver reads it, so the
# mount needs no allow_other.
faultfs_start() {
  mkdir -p "$2"
  "$FAULTFS" "$1" "$2" -f > "$2.log" 2>&1 &
  FAULT_PIDS+=($!)
  FAULT_MOUNTS+=("$2")
  local pid=$!
  for _ in $(seq 200); do
    mountpoint -q "$2" && [ -e "$2/control" ] && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# fault_file SIZE NAME: a file of SIZE bytes that fails on command, at $SCRATCH/NAME/medium
# (its commands go to $SCRATCH/NAME/control). With CONTENT=FILE it starts with FILE's bytes.
fault_file() {
  local back="$SCRATCH/$2.back"
  if [ -n "${CONTENT:-}" ]; then cp "$CONTENT" "$back"; else : > "$back"; fi
  truncate -s "$1" "$back"
  faultfs_start "$back" "$SCRATCH/$2" || fail "faultfs did not come up: $(cat "$SCRATCH/$2.log")"
}

# fault_loop SIZE NAME [losetup options...]: a loop device on a fault_file, its node left in DEV;
# direct I/O where the kernel takes it, so that reads reach the file system, not a page cache.
fault_loop() {
  local size=$1 name=$2
  shift 2
  fault_file "$size" "$name"
  DEV=$(losetup -f --show --direct-io=on "$@" "$SCRATCH/$name/medium" 2>/dev/null) ||
    DEV=$(losetup -f --show "$@" "$SCRATCH/$name/medium")
  FAULT_LOOPS+=("$DEV")
}

fault() {  # fault NAME COMMAND...: one command to the fault file system NAME
  echo "${*:2}" | timeout 10 tee "$SCRATCH/$1/control" >/dev/null || fail "faultfs $1 refused: ${*:2}"
}

fault_counter() {  # fault_counter NAME COUNTER: e.g. written_bytes
  timeout 10 cat "$SCRATCH/$1/control" | awk -v k="$2" '$1 == k { print $2 }'
}

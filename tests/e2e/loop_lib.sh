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

# --- What a job that stopped early says it left on its medium, and whether that is so ---
# The amount that the state line in FILE (a run's standard error) names, as printed ("25",
# "5.5"), for the image ("it holds the first N MB of the image") or a wipe ("its first N MB
# were wiped"); empty without such a line.
state_amount() {  # state_amount FILE
  sed -n -E 's/^The medium was partly overwritten: (it holds the first|its first) ([0-9]+(\.[0-9])?) MB (of the image and must be written again or wiped|were wiped, the rest may still hold its old data)$/\2/p' "$1" | tail -n1
}

mb_bytes() {  # mb_bytes AMOUNT: the bytes of an amount in MB (MiB) as a state line prints it
  awk -v n="$1" 'BEGIN { printf "%d", n * 1048576 + 0.5 }'
}

# mb_text BYTES: BYTES as a state line prints them: rounded down, to 0.1 MB below 10 MB.
mb_text() {
  awk -v b="$1" 'BEGIN { t = int(b * 10 / 1048576)
                         if (t < 100) printf "%d.%d", int(t / 10), t % 10; else printf "%d", int(t / 10) }'
}

# held_bytes MEDIUM FILE: how many bytes from its start the medium (a device, read past every
# cache, or the file that stores it) has in common with FILE.
held_bytes() {
  local said
  if [ -b "$1" ]; then
    said=$(dd if="$1" iflag=direct bs=1M status=none | LC_ALL=C cmp - "$2" 2>&1 || true)
  else
    said=$(LC_ALL=C cmp "$1" "$2" 2>&1 || true)
  fi
  case $said in
  *" differ: "*) said=${said#* differ: * }; echo $(( ${said%%,*} - 1 )) ;;  # "byte N," or "char N,"
  *"EOF on "*" after byte "*) said=${said##* after byte }; echo "${said%%[!0-9]*}" ;;
  *"EOF on "*" which is empty"*) echo 0 ;;
  "") stat -c %s "$2" ;;
  *) fail "cannot compare $1 with $2: $said" ;;
  esac
}

# wiped_as_said FILE OLD AMOUNT: FILE (what the medium stores) holds the wipe's pattern from its
# start up to some byte and OLD's bytes from there to its end, and that byte is AMOUNT MB as a
# state line prints it: "its first AMOUNT MB were wiped, the rest may still hold its old data".
# False, with what the medium holds instead on standard error, when it does not.
wiped_as_said() {
  local size first wiped
  size=$(stat -c %s "$1")
  wipe_pattern "$size" 512 "$SCRATCH/wiped.pattern"
  first=$(LC_ALL=C cmp "$1" "$SCRATCH/wiped.pattern" | sed -n 's/.* differ: [a-z]* \([0-9]*\),.*/\1/p' || true)
  wiped=$(( ${first:-$((size + 1))} - 1 ))
  if ! cmp -s -i "$wiped" "$1" "$2"; then
    # A medium lost mid-write leaves the writes it had in flight (at most 32 MiB) half done:
    # between the pattern and the old data those bytes may hold anything, nothing further on.
    local last
    last=$({ LC_ALL=C cmp -l "$1" "$2" || true; } | tail -n1 | awk '{ print $1 }')
    if [ "$((last - wiped))" -gt $((32 << 20)) ]; then
      echo "the state line says the first $3 MB were wiped; the medium holds the pattern up to byte $wiped ($(mb_text "$wiped") MB), and its old data only from byte $last on" >&2
      return 1
    fi
  fi
  # A write that fails part-way may still have landed its first pieces: the line may say less
  # than the pattern reaches (the rest "may still hold its old data"), never more.
  if [ "$(mb_bytes "$3")" -gt "$wiped" ]; then
    echo "the state line says the first $3 MB were wiped; the medium holds the pattern only up to byte $wiped ($(mb_text "$wiped") MB)" >&2
    return 1
  fi
}

# changed_blocks FILE BEFORE: how many 4 KiB blocks of FILE differ from BEFORE (as many as the
# capacity probe's test blocks that stay, on a medium of 512-byte sectors).
changed_blocks() {
  { LC_ALL=C cmp -l "$1" "$2" 2>/dev/null || true; } | awk '{ print int(($1 - 1) / 4096) }' | uniq | wc -l
}

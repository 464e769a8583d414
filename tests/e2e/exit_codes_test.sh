#!/usr/bin/env bash
# Walks README.md's exit-code table on real loop devices: every code it lists is produced for
# real, by each kind of run the table names for it, and a refusal leaves the medium as it was.
# Usage: exit_codes_test.sh CLI FAULTFS
CLI=$1
FAULTFS=$2
README=$(dirname "$0")/../../README.md
. "$(dirname "$0")/loop_lib.sh"
trap 'exit 143' TERM
require_loop_devices
require_faultfs

MiB=$((1024 * 1024))
SEEN=()

show() {  # show NAME: what a run printed, for the failure message
  echo "--- stdout"; cat "$SCRATCH/$1.out"; echo "--- stderr"; cat "$SCRATCH/$1.err"
}

# expect CODE NAME ARGS...: one run to its end (bounded), with exit code CODE.
expect() {
  local code=$1 name=$2 rc=0
  shift 2
  timeout 120 "$CLI" "$@" > "$SCRATCH/$name.out" 2> "$SCRATCH/$name.err" < /dev/null || rc=$?
  [ "$rc" -eq "$code" ] || { show "$name"; fail "$name: tessaroll-cli $* exited with $rc, expected $code"; }
  SEEN+=("$code")
}

said() {  # said NAME EXTENDED_REGEX: a line of the run's standard error
  grep -qE -- "$2" "$SCRATCH/$1.err" || { show "$1"; fail "$1: no line matching '$2' on stderr"; }
}

# A medium that must come out of a run as it went in.
unchanged() {  # unchanged NAME DEV SUM
  [ "$(dd if="$2" iflag=direct bs=1M status=none | sha256sum)" = "$3" ] || fail "$1 changed the medium"
}

random_file() { head -c "$2" /dev/urandom > "$1"; }  # random_file PATH SIZE

# No diagnostic line twice in a row: a repeat is folded into "(the same error N more times)".
no_repeats() {
  ! uniq -d "$SCRATCH/$1.out" | grep -q . || { show "$1"; fail "$1 printed a line twice in a row"; }
}

# --- 0: done
new_loop 64M; dev=$DEV
export TESSAROLL_LOOP_REMOVABLE=$dev
head -c $((64 * MiB)) /dev/urandom > "$dev"
head -c $((3 * MiB)) /dev/urandom > "$SCRATCH/data.img"
expect 0 write write -y "$SCRATCH/data.img" "$dev"
cmp -n $((3 * MiB)) "$SCRATCH/data.img" "$dev" || fail "the write is not on the medium"
said write "^check: .*, verified\$"
# The probe writes test blocks, puts the old contents back, and says that it unmounted.
mkfs.ext4 -q -F -L STICK "$dev"
mount_at "$dev" "$SCRATCH/stick"
expect 0 probe probe "$dev"
said probe "^The medium holds what it claims\.\$"
[ "$(tail -n1 "$SCRATCH/probe.err")" = "The medium was unmounted for the probe and is not mounted again" ] ||
  { show probe; fail "the probe does not say that it unmounted the medium"; }
! is_mounted "$dev" || fail "the probe said it unmounted, but the medium is mounted"
sum=$(dd if="$dev" iflag=direct bs=1M status=none | sha256sum)

# --- 2: refused, nothing written
expect 2 usage write "$SCRATCH/data.img"
expect 2 unknown frobnicate "$dev"
expect 2 no-medium wipe -y /dev/tessaroll-no-such-device
expect 2 no-letter wipe -y Q
: > "$SCRATCH/empty.img"
expect 2 empty write -y "$SCRATCH/empty.img" "$dev"
said empty "^The image file is empty\$"
( cd "$SCRATCH" && tar -cf archive.tar data.img )
expect 2 tar write -y "$SCRATCH/archive.tar" "$dev"
said tar "tar archive"
head -c $((64 * MiB + 512)) /dev/zero > "$SCRATCH/big.img"
expect 2 too-large write -y "$SCRATCH/big.img" "$dev"
said too-large "^The disk is too small\.\$"
cp "$SCRATCH/data.img" "$SCRATCH/fake.img.xz"
expect 2 misnamed write -y "$SCRATCH/fake.img.xz" "$dev"
echo "<bmap version='2.0'><ImageSize>1</ImageSize>" > "$SCRATCH/broken.bmap"
expect 2 broken-map write -y --bmap "$SCRATCH/broken.bmap" "$SCRATCH/data.img" "$dev"
said broken-map "^tessaroll-cli: The block map .+ cannot be used"
long=$SCRATCH/$(printf 'x%.0s' $(seq 256)).img
expect 2 long-name write -y "$long" "$dev"
said long-name ": the name is too long\$"
expect 2 long-target backup "$dev" "$long"
said long-target ": the name is too long\$"
# A file name cannot forge a line of its own in a refusal.
expect 2 forged write -y "$SCRATCH/a"$'\n'"check: 1 bytes in 1 s, verified" "$dev"
! grep -q "^check:" "$SCRATCH/forged.err" || { show forged; fail "a file name printed a line of its own"; }
said forged 'a\\ncheck: 1 bytes in 1 s, verified does not exist'
unchanged "a refusal" "$dev" "$sum"

# A read-only medium: refused up front by write, wipe and probe, with one line and no flood of
# errors; a back-up only reads it and goes on.
new_loop 64M -r; ro=$DEV
export TESSAROLL_LOOP_REMOVABLE=$ro
ro_sum=$(dd if="$ro" iflag=direct bs=1M status=none | sha256sum)
expect 2 ro-write write -y "$SCRATCH/data.img" "$ro"
expect 2 ro-wipe wipe -y "$ro"
expect 2 ro-probe probe "$ro"
for run in ro-write ro-wipe ro-probe; do
  [ "$(cat "$SCRATCH/$run.err")" = "tessaroll-cli: The medium is write-protected" ] ||
    { show $run; fail "$run: not refused as write-protected"; }
  no_repeats $run
done
unchanged "a read-only refusal" "$ro" "$ro_sum"
expect 0 ro-backup backup "$ro" "$SCRATCH/ro-backup.img"

# --- 1: failed after something was written
random_file "$SCRATCH/data" $((64 * MiB))
fault_loop 64M m; faulty=$DEV
export TESSAROLL_LOOP_REMOVABLE=$faulty
fault m write-error $((32 * MiB))
expect 1 write-error write -y --no-probe "$SCRATCH/data" "$faulty"
said write-error "^Failed to write chunkdata: "
said write-error "^The medium was partly overwritten"
no_repeats write-error
# A counterfeit card: probe's own 1, the medium as it was.
fault m clear
random_file "$SCRATCH/old" $((64 * MiB))
dd if="$SCRATCH/old" of="$faulty" bs=1M oflag=direct status=none
fault m drop-writes $((40 * MiB))
expect 1 counterfeit probe "$faulty"
said counterfeit "it is counterfeit or faulty\$"
fault m clear
cmp "$SCRATCH/m.back" "$SCRATCH/old" || fail "the probe of a counterfeit card left it changed"

# --- 130, 143, 129: cancelled by a signal, on a medium slow enough to catch mid-write
fault m delay 20
for sig in INT TERM HUP; do
  "$CLI" write -y --no-probe "$SCRATCH/data" "$faulty" > "$SCRATCH/$sig.out" 2> "$SCRATCH/$sig.err" < /dev/null &
  pid=$!
  JOB_PIDS+=("$pid")
  start=$(fault_counter m written_bytes)
  for _ in $(seq 300); do
    [ "$(fault_counter m written_bytes)" -ge $((start + MiB)) ] && break
    sleep 0.05
  done
  kill -$sig "$pid"
  timeout 60 tail --pid="$pid" -s 0.05 -f /dev/null || fail "SIG$sig: still running after 60 s"
  rc=0
  wait "$pid" || rc=$?
  JOB_PIDS=()
  expected=$((128 + $(kill -l $sig)))
  [ $rc -eq $expected ] || { show $sig; fail "exit code $rc after SIG$sig, expected $expected"; }
  said $sig "^Cancelled\$"
  SEEN+=("$rc")
done

# Every code of README.md's table was produced, and none that it does not list.
table=$(awk -F'|' '/^\| Exit code \|/ { inside = 1; next } inside && !/^\|/ { exit }
                   inside && /^\| *[0-9]/ { print $2 }' "$README" | grep -oE '[0-9]+' | sort -un)
[ -n "$table" ] || fail "no exit-code table in README.md"
walked=$(printf '%s\n' "${SEEN[@]}" | sort -un)
[ "$table" = "$walked" ] || fail "README.md lists $(echo $table), the walk produced $(echo $walked)"
echo "exit codes walked: $(echo $walked)"

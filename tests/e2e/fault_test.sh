#!/usr/bin/env bash
# Media that fail, go away, crawl or lie about their size, end to end through tessaroll-cli on
# loop devices made from faultfs files. Usage: fault_test.sh CLI FAULTFS CASE
CLI=$1
FAULTFS=$2
CASE=$3
. "$(dirname "$0")/loop_lib.sh"
trap 'exit 143' TERM
require_loop_devices
require_faultfs

MiB=$((1024 * 1024))
SIZE=$((64 * MiB))

show() {  # show NAME: what a run printed, for the failure message
  echo "--- stdout"; cat "$SCRATCH/$1.out"; echo "--- stderr"; cat "$SCRATCH/$1.err"
}

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# start NAME ARGS...: the CLI in the background, its pid in PID, its output in $SCRATCH/NAME.*
start() {
  local name=$1
  shift
  "$CLI" "$@" > "$SCRATCH/$name.out" 2> "$SCRATCH/$name.err" < /dev/null &
  PID=$!
  JOB_PIDS+=("$PID")
}

# finish PID SECONDS: waits for a started run, its exit code left in RC; one that is still
# running after SECONDS is killed and the case fails: a job on a faulty medium must not hang.
finish() {
  local pid=$1
  local waited=0
  timeout "$2" tail --pid="$pid" -s 0.05 -f /dev/null || waited=$?
  if [ "$waited" -ne 0 ]; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    [ "$waited" -eq 124 ] || fail "waiting for tessaroll-cli failed (timeout and tail: exit $waited)"
    fail "tessaroll-cli still ran after $2 s"
  fi
  set +e
  wait "$pid"
  RC=$?
  set -e
  # Reaped: its number may be another process's from now on, which the clean-up must not kill.
  local keep=() p
  for p in "${JOB_PIDS[@]}"; do [ "$p" = "$pid" ] || keep+=("$p"); done
  JOB_PIDS=("${keep[@]}")
}

run() {  # run NAME EXPECTED_EXIT ARGS...: a run to its end (bounded)
  local name=$1 expected=$2
  shift 2
  start "$name" "$@"
  finish "$PID" 60
  [ "$RC" -eq "$expected" ] || { show "$name"; fail "tessaroll-cli $* exited with $RC, expected $expected"; }
}

# Job output that claims nothing: no summary line, which is printed only for a finished job.
not_finished() {
  ! grep -q "bytes in" "$SCRATCH/$1.err" || { show "$1"; fail "$1: a failed job printed a summary"; }
}

expect_line() {  # expect_line NAME EXTENDED_REGEX: a line of the run's standard error
  grep -qE "$2" "$SCRATCH/$1.err" || { show "$1"; fail "$1: no line matching '$2' on stderr"; }
}

# What the device holds, read past every cache (a page cache would show what was sent to it).
device_is() {  # device_is DEV FILE: the device starts with FILE's bytes
  local n
  n=$(stat -c %s "$2")
  # Only as much as is compared: cmp stopping early would kill dd with SIGPIPE, and pipefail
  # would take that for a difference.
  dd if="$1" iflag=direct bs=1M count=$(( (n + MiB - 1) / MiB )) status=none | cmp -n "$n" - "$2" ||
    fail "$1 does not hold $(basename "$2")"
}

random_file() {  # random_file PATH SIZE
  head -c "$2" /dev/urandom > "$1"
}

no_line() {  # no_line NAME EXTENDED_REGEX WHY: no line of the run's standard error matches
  ! grep -qE "$2" "$SCRATCH/$1.err" || { show "$1"; fail "$1: $3"; }
}

# as_said NAME JOB MEDIUM BEFORE: what run NAME's state line says is what MEDIUM (a device, or
# the file that stores it) holds: for a write, the first N MB of the image BEFORE; for a wipe, the
# wipe's pattern up to N MB and, after it, BEFORE (what the medium held before the wipe).
as_said() {
  local said held
  said=$(state_amount "$SCRATCH/$1.err")
  [ -n "$said" ] || { show "$1"; fail "$1: no line says how much of the medium was overwritten"; }
  case $2 in
  write)
    held=$(held_bytes "$3" "$4")
    [ "$held" -ge "$(mb_bytes "$said")" ] || {
      show "$1"
      fail "$1: the medium is said to hold the first $said MB of the image; it holds $held bytes of it ($(mb_text "$held") MB)"
    } ;;
  wipe) wiped_as_said "$3" "$4" "$said" 2> "$SCRATCH/wiped.why" || { show "$1"; fail "$1: $(cat "$SCRATCH/wiped.why")"; } ;;
  esac
}

# The capacity probe's test blocks that stay on the medium, as its state line counts them.
PROBE_LEFT="^The medium was changed: ([0-9]+) test blocks? of the capacity probe could not be put back; it must be written again or wiped\$"
LOST="^The medium was removed or stopped answering \\(.+\\)\$"

# A card that claims 64 MiB and keeps only the first 40 (kept): every write reports success, and
# beyond that it goes on returning its old contents. Its node in dev, an image for all of it in
# $SCRATCH/data.
counterfeit_card() {
  kept=$((40 * MiB))
  random_file "$SCRATCH/old" "$SIZE"
  CONTENT="$SCRATCH/old" fault_loop "$SIZE" m; dev=$DEV
  export TESSAROLL_LOOP_REMOVABLE=$dev
  random_file "$SCRATCH/data" "$SIZE"
  fault m drop-writes $kept
}

# wait_for NAME COUNTER MIN: until the fault file system NAME's counter has reached MIN. Listing
# media probes their labels (about 1 MiB of reads): a job's own reads are counted beyond that.
wait_for() {
  for _ in $(seq 300); do
    [ "$(fault_counter "$1" "$2")" -ge "$3" ] && return 0
    sleep 0.05
  done
  fail "the job did not get under way on $1 within 15 s ($2: $(fault_counter "$1" "$2"))"
}

# A job that meets a fault part-way fails with its text, and the same job right after, with the
# fault gone, succeeds: the failure released the medium and left nothing behind that blocks it.
fault_then_retry() {  # fault_then_retry JOB FAULT... (JOB: write, backup, wipe or image)
  local job=$1 fs=m moved=written_bytes
  shift
  random_file "$SCRATCH/data" "$SIZE"
  mkdir -p "$SCRATCH/to"
  case $job in
  write)
    # The capacity probe would find the failing writes first (as "counterfeit or faulty"); this
    # case is about the transfer meeting them.
    fault_loop "$SIZE" m; args=(write -y --no-probe "$SCRATCH/data" "$DEV"); text="Failed to write chunkdata: " ;;
  backup)
    CONTENT="$SCRATCH/data" fault_loop "$SIZE" m
    args=(backup "$DEV" "$SCRATCH/to/backup.img"); text="Failed to read chunkdata: "; moved=read_bytes ;;
  wipe)
    CONTENT="$SCRATCH/data" fault_loop "$SIZE" m; args=(wipe -y --no-format "$DEV"); text="Failed to write chunkdata: " ;;
  image)
    # The image itself sits on the faulty file system; the medium is sound.
    CONTENT="$SCRATCH/data" fault_file "$SIZE" img
    fs=img moved=read_bytes
    new_loop "$SIZE"
    args=(write -y "$SCRATCH/img/medium" "$DEV"); text="Failed to read chunkdata: " ;;
  esac
  # A medium that stops answering altogether was unplugged: it is told as lost, not as faulty.
  case $1 in unplug*) text="The medium was removed or stopped answering \\(" ;; esac
  export TESSAROLL_LOOP_REMOVABLE=$DEV
  fault "$fs" "$@"

  run failed 1 "${args[@]}"
  expect_line failed "^$text.+"
  # Every end names what the medium was left as.
  case $job in
  write | image) expect_line failed "^The medium was partly overwritten: it holds the first [0-9.]+ MB of the image and must be written again or wiped$" ;;
  wipe) expect_line failed "^The medium was partly overwritten: its first [0-9.]+ MB were wiped, the rest may still hold its old data$" ;;
  esac
  not_finished failed
  [ "$(fault_counter "$fs" failed)" -gt 0 ] || fail "the fault '$*' never fired"
  [ "$(fault_counter "$fs" $moved)" -ge $((SIZE / 4)) ] ||
    fail "the fault '$*' struck before the job got under way ($moved: $(fault_counter "$fs" $moved))"
  [ -z "$(ls -A "$SCRATCH/to")" ] || fail "the failed back-up left $(ls -A "$SCRATCH/to")"
  claimable "$DEV" || fail "the medium is still claimed after the failure"

  fault "$fs" clear
  # What the state line says is what the medium holds, read once the fault is gone.
  case $job in
  write) as_said failed write "$SCRATCH/m.back" "$SCRATCH/data" ;;
  image) as_said failed write "$DEV" "$SCRATCH/data" ;;
  wipe) as_said failed wipe "$SCRATCH/m.back" "$SCRATCH/data" ;;
  esac
  run again 0 "${args[@]}"
  # The summary not_finished looks for: if its wording changes, say so rather than pass blindly.
  grep -q "bytes in" "$SCRATCH/again.err" || { show again; fail "no summary line after a finished job"; }
  case $job in
  write | image) device_is "$DEV" "$SCRATCH/data" ;;
  backup) cmp "$SCRATCH/to/backup.img" "$SCRATCH/data" || fail "the back-up differs from the medium" ;;
  wipe)
    wipe_pattern "$SIZE" 512 "$SCRATCH/pattern"
    device_is "$DEV" "$SCRATCH/pattern" ;;
  esac
}

case "$CASE" in
faultfs)
  # The faults themselves, seen through a loop device with dd: every other case relies on them.
  D=$((24 * MiB))
  fault_loop "$SIZE" m; dev=$DEV
  back="$SCRATCH/m.back"
  random_file "$SCRATCH/data" "$SIZE"
  put() { dd if="$1" of="$dev" bs=1M count=$((SIZE / MiB)) oflag=direct status=none 2>/dev/null; }
  get() { dd if="$dev" of="$1" bs=1M iflag=direct status=none 2>/dev/null; }
  put "$SCRATCH/data" || fail "a write to the sound medium failed"
  cmp "$back" "$SCRATCH/data" || fail "the backing file does not hold what was written"

  fault m write-error $D
  ! put /dev/zero || fail "write-error: dd succeeded"
  cmp -n $D /dev/zero "$back" || fail "write-error: the bytes before the offset were not written"
  cmp -i $D "$back" "$SCRATCH/data" || fail "write-error: bytes from the offset on were written"

  fault m clear
  fault m read-error $D
  ! get "$SCRATCH/got" || fail "read-error: dd succeeded"
  [ "$(stat -c %s "$SCRATCH/got")" -eq $D ] || fail "read-error: not all bytes before the offset came"

  fault m clear
  fault m unplug-after-reads $D
  ! get "$SCRATCH/got" || fail "unplug: dd succeeded"
  [ "$(fault_counter m unplugged)" = 1 ] || fail "unplug: the medium is still there"
  ! put "$SCRATCH/data" || fail "unplug: a write still succeeded"
  fault m clear
  get "$SCRATCH/got" || fail "unplug: the medium did not come back"

  fault m drop-writes $D
  put "$SCRATCH/data" || fail "drop-writes: a write failed"
  put /dev/zero || fail "drop-writes: a write failed"
  { head -c $D /dev/zero; tail -c +$((D + 1)) "$SCRATCH/data"; } > "$SCRATCH/expected"
  # Read with direct I/O, the dropped bytes are the old ones: nothing caches what was sent.
  device_is "$dev" "$SCRATCH/expected"

  # Reads that go wrong at one byte, once or every time, and a file cut short as it is read.
  fault m clear
  put "$SCRATCH/data"
  X=$((D + 4097))
  differs_at() {  # the offsets at which the last get differs from the data
    { cmp -l "$SCRATCH/got" "$SCRATCH/data" || true; } | awk '{ printf "%s ", $1 - 1 }'
  }
  fault m corrupt-read-once $X
  get "$SCRATCH/got" || fail "corrupt-read-once: the read failed"
  [ "$(differs_at)" = "$X " ] || fail "corrupt-read-once: the first read differs at: $(differs_at)"
  get "$SCRATCH/got"
  [ -z "$(differs_at)" ] || fail "corrupt-read-once: the second read differs at: $(differs_at)"
  fault m corrupt-reads $X
  for _ in 1 2; do
    get "$SCRATCH/got" || fail "corrupt-reads: the read failed"
    [ "$(differs_at)" = "$X " ] || fail "corrupt-reads: a read differs at: $(differs_at)"
  done
  [ "$(fault_counter m corrupted)" = 3 ] || fail "corrupted counts $(fault_counter m corrupted), not 3"
  fault m clear
  fault m read-error-once $X
  ! get "$SCRATCH/got" || fail "read-error-once: the first read succeeded"
  get "$SCRATCH/got" || fail "read-error-once: the second read failed"
  [ -z "$(differs_at)" ] || fail "read-error-once: the second read differs at: $(differs_at)"
  fault m shrink-at $X
  [ "$(stat -c %s "$SCRATCH/m/medium")" -eq "$SIZE" ] || fail "shrink-at: cut before a read reached it"
  cat "$SCRATCH/m/medium" > "$SCRATCH/got"
  [ "$(stat -c %s "$SCRATCH/got")" -eq $X ] || fail "shrink-at: a read got $(stat -c %s "$SCRATCH/got") bytes"
  cmp -s -n $X "$SCRATCH/got" "$SCRATCH/data" || fail "shrink-at: the bytes before the cut differ"
  [ "$(stat -c %s "$SCRATCH/m/medium")" -eq $X ] || fail "shrink-at: the size is not the cut"
  fault m clear
  [ "$(stat -c %s "$SCRATCH/m/medium")" -eq "$SIZE" ] || fail "clear: the size is not back"

  fault m delay 20
  t0=$(now_ms)
  dd if=/dev/zero of="$dev" bs=4M count=1 oflag=direct status=none
  ms=$(( $(now_ms) - t0 ))
  # 4 MiB in transfers of at most 128 KiB: 32 requests at least, one after another.
  [ "$ms" -ge 640 ] || fail "delay: 4 MiB took only $ms ms at 20 ms per request"
  ! (echo no-such-command > "$SCRATCH/m/control") 2>/dev/null || fail "an unknown command was taken"
  ;;

write-error)
  fault_then_retry write write-error $((SIZE * 2 / 5))
  ;;
read-error)
  fault_then_retry backup read-error $((SIZE / 2))
  ;;
unplug-write)
  fault_then_retry write unplug-after-writes $((SIZE / 2))
  ;;
unplug-backup)
  fault_then_retry backup unplug-after-reads $((SIZE / 2))
  ;;
unplug-wipe)
  fault_then_retry wipe unplug-after-writes $((SIZE / 2))
  ;;
image-unreadable)
  fault_then_retry image read-error $((SIZE / 2))
  ;;
wipe-error)
  fault_then_retry wipe write-error $((SIZE * 2 / 5))
  ;;

check-misread)
  # A reader, hub or cable that misreads a block once (wrong bytes, or an I/O error) while the
  # check reads the medium back: read again, the block matches, so the write stands as verified,
  # with a warning that names the misread. On 128 MiB the check trails the write for the first
  # blocks and reads the last ones after it: a fault in each. Without the probe, whose own
  # read-backs are not what this is about.
  size=$((128 * MiB))
  fault_loop $size m; dev=$DEV
  export TESSAROLL_LOOP_REMOVABLE=$dev
  random_file "$SCRATCH/data" $size
  no_warning=()
  for fault in "corrupt-read-once corrupted" "read-error-once failed"; do
    for at in $((20 * MiB + 4097)) $((120 * MiB + 777)); do
      command=${fault% *} counter=${fault#* }
      truncate -s 0 "$SCRATCH/m.back"
      truncate -s $size "$SCRATCH/m.back"
      # Not to be taken by the label probe that the last job's close set off.
      udevadm settle 2>/dev/null || true
      fault m clear
      fault m "$command" "$at"
      run misread 0 write -y --no-probe "$SCRATCH/data" "$dev"
      expect_line misread "^check: .*, verified\$"
      [ "$(fault_counter m "$counter")" = 1 ] || fail "$command $at: the fault did not fire once"
      device_is "$dev" "$SCRATCH/data"
      grep -viE "^check: " "$SCRATCH/misread.err" | grep -qiE "misread|read (back )?(wrong|incorrectly)" ||
        { show misread; no_warning+=("$command $at"); }
    done
  done
  [ ${#no_warning[@]} -eq 0 ] ||
    fail "verified, but no warning line that a block was misread once: ${no_warning[*]}"
  ;;

check-corrupt)
  # A medium that returns a block wrong every time it is read: the check reads it again and
  # still fails, at the first byte of that block (8 MiB blocks). Its bytes are the image's: the
  # state line says so, and the medium answers, so it is no lost medium.
  size=$((128 * MiB))
  fault_loop $size m; dev=$DEV
  export TESSAROLL_LOOP_REMOVABLE=$dev
  random_file "$SCRATCH/data" $size
  for at in $((20 * MiB + 4097)) $((120 * MiB + 777)); do
    fault m clear
    fault m corrupt-reads "$at"
    run corrupt 1 write -y --no-probe "$SCRATCH/data" "$dev"
    expect_line corrupt "(^|: )Verification failed at byte $((at / (8 * MiB) * 8 * MiB))\$"
    no_line corrupt "removed or stopped answering" "a medium that answers was told as lost"
    not_finished corrupt
    [ "$(fault_counter m corrupted)" -ge 2 ] || fail "corrupt-reads $at: the block was not read again"
    fault m clear
    as_said corrupt write "$SCRATCH/m.back" "$SCRATCH/data"
  done
  ;;

unplug-check)
  # The medium goes while the check reads it back: after the write (48 MiB on 64 MiB), and while
  # the check trails the write (128 MiB). A medium that is gone is told as lost, not as a failed
  # check, and the state line says what it holds, as it is found once it is back.
  random_file "$SCRATCH/data" $((128 * MiB))
  head -c $((48 * MiB)) "$SCRATCH/data" > "$SCRATCH/data48"
  # Medium MiB, image, reads before it goes, bytes written by then at least.
  for row in "64 data48 $((24 * MiB)) $((48 * MiB))" "128 data $((8 * MiB)) $((64 * MiB))"; do
    read -r mib image budget written <<< "$row"
    random_file "$SCRATCH/old" $((mib * MiB))
    CONTENT="$SCRATCH/old" fault_loop $((mib * MiB)) m$mib; dev=$DEV
    export TESSAROLL_LOOP_REMOVABLE=$dev
    # Counted from here: listing the medium reads about 1 MiB of it, the write none. The medium
    # is a little slow, as media are: on one that answers at once, how many writes are still in
    # flight when it goes changes from run to run.
    fault m$mib unplug-after-reads "$budget"
    fault m$mib delay 1
    run lost 1 write -y --no-probe "$SCRATCH/$image" "$dev"
    [ "$(fault_counter m$mib unplugged)" = 1 ] || fail "$row: the medium was not pulled"
    [ "$(fault_counter m$mib written_bytes)" -ge "$written" ] || fail "$row: pulled before the check"
    expect_line lost "$LOST"
    no_line lost "Verification failed" "a lost medium was told as a failed check"
    no_line lost "counterfeit" "a lost medium was called counterfeit"
    not_finished lost
    fault m$mib clear
    as_said lost write "$SCRATCH/m$mib.back" "$SCRATCH/$image"
  done
  ;;

unplug-probe)
  # The medium goes while the capacity probe has test blocks out on it: before a write (while it
  # writes them), and on its own (while it writes them, and later). Lost, never counterfeit; the
  # blocks that stay are said, as many as differ on the medium once it is back.
  fault_loop "$SIZE" m; dev=$DEV
  export TESSAROLL_LOOP_REMOVABLE=$dev
  random_file "$SCRATCH/data" $((8 * MiB))
  : > "$SCRATCH/zeros"
  truncate -s "$SIZE" "$SCRATCH/zeros"
  for row in "write writing" "probe writing" "probe later"; do
    read -r job when <<< "$row"
    if [ $job = write ]; then args=(write -y "$SCRATCH/data" "$dev"); else args=(probe "$dev"); fi
    cp "$SCRATCH/zeros" "$SCRATCH/m.back"
    fault m clear
    if [ $when = writing ]; then
      # 16 test blocks of 4 KiB land, the 17th pulls the medium.
      fault m unplug-after-writes $((64 * 1024))
      start lost "${args[@]}"
    else
      fault m delay 2
      start lost "${args[@]}"
      wait_for m written_bytes $MiB
      fault m unplug
    fi
    finish "$PID" 60
    [ "$RC" -eq 1 ] || { show lost; fail "$row: exit code $RC, expected 1"; }
    expect_line lost "$LOST"
    no_line lost "counterfeit" "$row: a lost medium was called counterfeit"
    not_finished lost
    left=$(sed -n -E "s/$PROBE_LEFT/\1/p" "$SCRATCH/lost.err")
    [ -n "$left" ] || { show lost; fail "$row: no line says how many test blocks stay"; }
    fault m clear
    changed=$(changed_blocks "$SCRATCH/m.back" "$SCRATCH/zeros")
    # Before a write the probe pushes its blocks out of a cache with the image's start: a write
    # of it that failed may have landed in part, and it counts as one block more.
    most=$changed
    [ $job = probe ] || most=$((changed + 1))
    { [ "$left" -ge "$changed" ] && [ "$left" -le "$most" ]; } ||
      fail "$row: $left test blocks are said to stay, $changed blocks differ"
  done
  ;;

unplug-start)
  # A medium that answers nothing from the job's start: lost, and since nothing could be
  # written, the medium is not changed: exit 2.
  random_file "$SCRATCH/old" "$SIZE"
  CONTENT="$SCRATCH/old" fault_loop "$SIZE" m; dev=$DEV
  export TESSAROLL_LOOP_REMOVABLE=$dev
  random_file "$SCRATCH/data" $((8 * MiB))
  for job in write-unprobed write wipe probe; do
    case $job in
    write-unprobed) args=(write -y --no-probe "$SCRATCH/data" "$dev") ;;
    write) args=(write -y "$SCRATCH/data" "$dev") ;;
    wipe) args=(wipe -y "$dev") ;;
    probe) args=(probe "$dev") ;;
    esac
    fault m unplug
    run $job 2 "${args[@]}"
    expect_line $job "$LOST"
    expect_line $job "^The medium was not changed\$"
    no_line $job "counterfeit" "a lost medium was called counterfeit"
    fault m clear
    cmp -s "$SCRATCH/m.back" "$SCRATCH/old" || fail "$job changed the medium"
  done
  ;;

image-shrinks)
  # The image is cut short while the job reads it (another program truncated it): the write
  # fails, and the medium holds the image's start as far as its state line says.
  random_file "$SCRATCH/data" "$SIZE"
  CONTENT="$SCRATCH/data" fault_file "$SIZE" img
  new_loop "$SIZE"; dev=$DEV
  export TESSAROLL_LOOP_REMOVABLE=$dev
  random_file "$SCRATCH/old" "$SIZE"
  dd if="$SCRATCH/old" of="$dev" bs=1M oflag=direct status=none
  cut=$((40 * MiB + 5000))
  fault img shrink-at $cut
  run shrunk 1 write -y "$SCRATCH/img/medium" "$dev"
  [ "$(fault_counter img size)" -eq $cut ] || fail "the image was not cut"
  expect_line shrunk "^Failed to read chunkdata: .+"
  not_finished shrunk
  as_said shrunk write "$dev" "$SCRATCH/data"
  [ "$(mb_bytes "$(state_amount "$SCRATCH/shrunk.err")")" -le $cut ] ||
    fail "the medium is said to hold more of the image than there was"
  ;;

cancel-state)
  # Ctrl-C at about three quarters of a write and of a wipe on a slow medium: the state line says
  # how far the job got once it stopped, and the medium holds just that (a wipe: its old data
  # after it, as promised).
  random_file "$SCRATCH/old" "$SIZE"
  random_file "$SCRATCH/data" "$SIZE"
  CONTENT="$SCRATCH/old" fault_loop "$SIZE" m; dev=$DEV
  export TESSAROLL_LOOP_REMOVABLE=$dev
  for job in write wipe; do
    if [ $job = write ]; then args=(write -y --no-probe "$SCRATCH/data" "$dev"); else args=(wipe -y "$dev"); fi
    cp "$SCRATCH/old" "$SCRATCH/m.back"
    fault m clear
    fault m delay 10
    start $job "${args[@]}"
    wait_for m written_bytes $((SIZE * 3 / 4))
    kill -INT "$PID"
    finish "$PID" 30
    [ "$RC" -eq 130 ] || { show $job; fail "$job: exit code $RC after Ctrl-C, expected 130"; }
    expect_line $job "^Cancelled\$"
    not_finished $job
    fault m clear
    if [ $job = write ]; then
      as_said $job write "$SCRATCH/m.back" "$SCRATCH/data"
    else
      as_said $job wipe "$SCRATCH/m.back" "$SCRATCH/old"
    fi
  done
  ;;

slow-cancel)
  # 20 ms per 128 KiB request: a card of about 6 MB/s. Ctrl-C must not wait for megabytes queued
  # ahead of such a device: the writer may queue 7 buffers of 4 MiB, 4.5 s of this card. What it
  # does wait for is the chunk being handed over when the cancel comes and the writes in flight,
  # about a second of the device's pace each: 1.9 s here, a little more on a loaded machine.
  # Without the capacity probe: a cancel during the probe puts back what the probe wrote (the
  # image's start among it), which on such a card takes its own seconds.
  fault_loop "$SIZE" m; dev=$DEV
  export TESSAROLL_LOOP_REMOVABLE=$dev
  random_file "$SCRATCH/data" "$SIZE"
  fault m delay 20
  start cancelled write -y --no-probe "$SCRATCH/data" "$dev"
  pid=$PID
  wait_for m written_bytes $MiB
  sleep 1  # long enough for the job to fill whatever it queues
  kill -INT "$pid"
  t0=$(now_ms)
  finish "$pid" 30
  ms=$(( $(now_ms) - t0 ))
  [ "$RC" -eq 130 ] || { show cancelled; fail "exit code $RC after Ctrl-C, expected 130"; }
  [ "$ms" -le 3000 ] || fail "the cancel took $ms ms on a slow medium (at most 3000)"
  tail -n2 "$SCRATCH/cancelled.err" | head -n1 | grep -qx "Cancelled" || { show cancelled; fail "no Cancelled"; }
  tail -n1 "$SCRATCH/cancelled.err" |
    grep -Eqx "The medium was partly overwritten: it holds the first [0-9.]+ MB of the image and must be written again or wiped" ||
    { show cancelled; fail "the cancel does not say what the medium holds"; }
  not_finished cancelled
  claimable "$dev" || fail "the medium is still claimed after the cancel"
  ;;

read-only)
  new_loop "$SIZE" -r; dev=$DEV
  export TESSAROLL_LOOP_REMOVABLE=$dev
  random_file "$SCRATCH/data" "$SIZE"
  dd if="$dev" iflag=direct bs=1M status=none > "$SCRATCH/before"
  for job in write wipe; do
    if [ $job = write ]; then args=(write -y "$SCRATCH/data" "$dev"); else args=(wipe -y "$dev"); fi
    set +e
    t0=$(now_ms)
    timeout 30 "$CLI" "${args[@]}" > "$SCRATCH/$job.out" 2> "$SCRATCH/$job.err" < /dev/null
    rc=$?
    ms=$(( $(now_ms) - t0 ))
    set -e
    # Refused (2) or failed (1) are both honest; what matters is that it says why, at once.
    [ $rc -eq 1 ] || [ $rc -eq 2 ] || { show $job; fail "$job on a read-only medium exited with $rc"; }
    expect_line $job "write.protected"
    [ "$ms" -le 2000 ] || fail "$job took $ms ms to fail on a read-only medium"
    not_finished $job
  done
  device_is "$dev" "$SCRATCH/before"
  # Write protection stops writes only: the card can still be saved.
  run backup 0 backup "$dev" "$SCRATCH/backup.img"
  cmp "$SCRATCH/backup.img" "$SCRATCH/before" || fail "the back-up of the read-only medium differs"
  ;;

counterfeit)
  counterfeit_card
  # The write's capacity probe finds it out before the image is written.
  run probed 1 write -y "$SCRATCH/data" "$dev"
  expect_line probed "^This medium holds only 39\\.[0-9]+ MB of the 64\\.00 MB it claims: it is counterfeit or faulty\$"
  not_finished probed
  # Without the probe, the check after the write finds it out.
  for job in write wipe; do
    if [ $job = write ]; then args=(write -y --no-probe "$SCRATCH/data" "$dev"); else args=(wipe -y "$dev"); fi
    cp "$SCRATCH/m.back" "$SCRATCH/before"
    run $job 1 "${args[@]}"
    expect_line $job "(^|: )Verification failed at byte $kept\$"
    not_finished $job
    # What the card stores (not what it answered): the state line must not count what it
    # dropped.
    if [ $job = write ]; then
      as_said $job write "$SCRATCH/m.back" "$SCRATCH/data"
    else
      as_said $job wipe "$SCRATCH/m.back" "$SCRATCH/before"
    fi
  done
  [ "$(fault_counter m dropped_bytes)" -gt 0 ] || fail "no write was dropped"
  # Without the probe and the check the lie goes unnoticed: that is what they give up.
  run unverified 0 write -y --no-probe --no-verify "$SCRATCH/data" "$dev"
  ! grep -q "Verification failed" "$SCRATCH/unverified.err" || fail "--no-verify still checked"
  ;;

buffered-check)
  # A device that refuses O_DIRECT: the write and its check go through the page cache. The check
  # must still read the medium, not the cache that the write filled: on a card that drops writes
  # past 40 MiB it fails where the medium stops keeping them, on a genuine one it passes.
  [ -f "${NO_DIRECT_IO:-}" ] || skip "the shim that refuses O_DIRECT was not built"
  # A sanitizer's runtime must come first among the preloaded libraries.
  runtimes=$(ldd "$CLI" | awk '/lib(a|t|ub)san/ { printf "%s:", $3 }')
  # Only tessaroll-cli gets the shim, not the tools that watch it.
  printf '#!/bin/bash\nNO_DIRECT_IO_LOG=%q LD_PRELOAD=%q exec %q "$@"\n' \
    "$SCRATCH/refused" "${runtimes}$NO_DIRECT_IO" "$CLI" > "$SCRATCH/cli-without-direct-io"
  chmod +x "$SCRATCH/cli-without-direct-io"
  CLI=$SCRATCH/cli-without-direct-io
  counterfeit_card
  run dropped 1 write -y --no-probe "$SCRATCH/data" "$dev"
  [ -s "$SCRATCH/refused" ] || fail "the device was not refused O_DIRECT: the case proves nothing"
  expect_line dropped "(^|: )Verification failed at byte $kept\$"
  not_finished dropped
  fault m clear
  rm -f "$SCRATCH/refused"
  run genuine 0 write -y --no-probe "$SCRATCH/data" "$dev"
  [ -s "$SCRATCH/refused" ] || fail "the device was not refused O_DIRECT: the case proves nothing"
  expect_line genuine "^check: .*, verified\$"
  device_is "$dev" "$SCRATCH/data"
  ;;
probe-drop | probe-wrap | probe-cache | probe-read-error)
  # Cards that claim 512 MiB and hold less, in each way such cards lie, at several real sizes:
  # probe finds the real size to 1 MiB and leaves the medium byte for byte as it was, and a
  # write is refused before any of the image is written.
  CLAIM=$((512 * MiB))
  case $CASE in
  probe-drop) cards=("drop-writes $((192 * MiB))" "drop-writes $((300 * MiB + 12288))"
                     "drop-writes $((511 * MiB))") ;;
  probe-wrap) cards=("wrap $((64 * MiB))" "wrap $((256 * MiB))") ;;
  probe-cache) cards=("cache 16;drop-writes $((96 * MiB))" "cache 16;wrap $((128 * MiB))"
                      "cache 16;read-error $((320 * MiB))") ;;
  probe-read-error) cards=("read-error $((200 * MiB))" "read-error $((450 * MiB + 512))") ;;
  esac
  # Old contents the probe must put back: the first 80 MiB random, the rest a hole.
  random_file "$SCRATCH/old" $((80 * MiB))
  CONTENT="$SCRATCH/old" fault_loop "$CLAIM" m; dev=$DEV
  export TESSAROLL_LOOP_REMOVABLE=$dev
  back="$SCRATCH/m.back"
  before=$(sha256sum < "$back")
  random_file "$SCRATCH/data" $((8 * MiB))
  first=1
  for card in "${cards[@]}"; do
    fault m clear
    IFS=';' read -ra commands <<< "$card"
    for c in "${commands[@]}"; do fault m $c; done
    real=${card##* }
    run probe 1 probe "$dev"
    expect_line probe "^This medium holds only .+ of the 512\\.00 MB it claims: it is counterfeit or faulty\$"
    found=$(awk -F'\t' '$1 == "real" { print $3 + 0 }' "$SCRATCH/probe.out")
    claimed=$(awk -F'\t' '$1 == "claimed" { print $3 + 0 }' "$SCRATCH/probe.out")
    [ "$claimed" -eq "$CLAIM" ] || { show probe; fail "$card: claimed $claimed bytes"; }
    { [ "$found" -le "$real" ] && [ "$found" -gt $((real - MiB)) ]; } ||
      { show probe; fail "$card: found $found bytes, the card holds $real"; }
    fault m clear  # what is compared is the storage, not what a cache would answer
    [ "$(sha256sum < "$back")" = "$before" ] || fail "$card: probe changed the medium"
    if [ $first = 1 ]; then
      first=0
      for c in "${commands[@]}"; do fault m $c; done
      run write 1 write -y "$SCRATCH/data" "$dev"
      expect_line write "^This medium holds only .+ it claims: it is counterfeit or faulty\$"
      not_finished write
      fault m clear
      [ "$(sha256sum < "$back")" = "$before" ] || fail "$card: the refused write changed the medium"
    fi
  done
  ;;

probe-genuine)
  # Media of an odd size (1 GiB and three sectors) that hold all they claim, with and without a
  # cache in front: never a false alarm.
  size=$((1024 * MiB + 3 * 512))
  new_loop "$size"; plain=$DEV
  random_file "$SCRATCH/old" $((96 * MiB))
  CONTENT="$SCRATCH/old" fault_loop "$size" m; cached=$DEV
  fault m cache 16
  for dev in "$plain" "$cached"; do
    export TESSAROLL_LOOP_REMOVABLE=$dev
    sum=$(dd if="$dev" iflag=direct bs=4M status=none | sha256sum)
    run genuine 0 probe "$dev"
    grep -qP "^real\t.+\t$size bytes\$" "$SCRATCH/genuine.out" || { show genuine; fail "$dev: not genuine"; }
    expect_line genuine "^The medium holds what it claims\.\$"
    [ "$(dd if="$dev" iflag=direct bs=4M status=none | sha256sum)" = "$sum" ] ||
      fail "$dev: probe changed the medium"
  done
  # A write probes first and goes on.
  random_file "$SCRATCH/data" $((8 * MiB))
  run write 0 write -y "$SCRATCH/data" "$cached"
  device_is "$cached" "$SCRATCH/data"
  ;;

kill)
  fault_loop "$SIZE" m; dev=$DEV
  export TESSAROLL_LOOP_REMOVABLE=$dev
  random_file "$SCRATCH/data" "$SIZE"
  random_file "$SCRATCH/data2" "$SIZE"
  fault m delay 5
  start killed write -y "$SCRATCH/data" "$dev"
  wait_for m written_bytes $MiB
  sleep 0.3
  kill -KILL "$PID"
  finish "$PID" 30
  [ "$(fault_counter m written_bytes)" -lt "$SIZE" ] || fail "the job was done writing when it was killed"
  fault m clear
  # Nothing the killed job held (a lock, a claim on the device) may outlive it.
  run again 0 write -y "$SCRATCH/data2" "$dev"
  device_is "$dev" "$SCRATCH/data2"
  ;;

two-jobs)
  fault_loop "$SIZE" m; dev=$DEV
  export TESSAROLL_LOOP_REMOVABLE=$dev
  random_file "$SCRATCH/data" $((32 * MiB))
  random_file "$SCRATCH/other" $((32 * MiB))
  mkdir -p "$SCRATCH/second"
  fault m delay 10
  start first write -y "$SCRATCH/data" "$dev"
  first=$PID
  wait_for m written_bytes $MiB
  for job in write wipe backup; do
    case $job in
    write) args=(write -y "$SCRATCH/other" "$dev") ;;
    wipe) args=(wipe -y "$dev") ;;
    backup) args=(backup "$dev" "$SCRATCH/second/backup.img") ;;
    esac
    set +e
    t0=$(now_ms)
    timeout 30 "$CLI" "${args[@]}" > "$SCRATCH/second.out" 2> "$SCRATCH/second.err" < /dev/null
    rc=$?
    ms=$(( $(now_ms) - t0 ))
    set -e
    [ $rc -eq 2 ] || { show second; fail "a second $job on the busy medium exited with $rc after $ms ms, expected 2"; }
    expect_line second "The medium is in use"
    [ "$ms" -le 1000 ] || fail "the second $job took $ms ms to be refused"
    kill -0 "$first" 2>/dev/null || fail "the first job ended before the second $job was tried"
  done
  [ -z "$(ls -A "$SCRATCH/second")" ] || fail "the refused back-up left $(ls -A "$SCRATCH/second")"
  finish "$first" 60
  [ "$RC" -eq 0 ] || { show first; fail "the first job exited with $RC"; }
  device_is "$dev" "$SCRATCH/data"
  ;;

backup-over-existing)
  # A back-up that does not finish leaves the file it would replace as it was, and no partial
  # file beside it; only a finished one replaces it.
  random_file "$SCRATCH/data" "$SIZE"
  CONTENT="$SCRATCH/data" fault_loop "$SIZE" m; dev=$DEV
  export TESSAROLL_LOOP_REMOVABLE=$dev
  mkdir -p "$SCRATCH/keep"
  random_file "$SCRATCH/keep/old.img" $((3 * MiB))
  sum=$(sha256sum < "$SCRATCH/keep/old.img")
  kept_intact() {
    [ "$(sha256sum < "$SCRATCH/keep/old.img")" = "$sum" ] || fail "$1 changed the existing file"
    [ "$(ls -A "$SCRATCH/keep")" = old.img ] || fail "$1 left $(ls -A "$SCRATCH/keep" | tr '\n' ' ')"
  }

  fault m read-error $((SIZE / 2))
  run failed 1 backup "$dev" "$SCRATCH/keep/old.img"
  expect_line failed "^Failed to read chunkdata: .+"
  kept_intact "a failed back-up"

  fault m clear
  fault m delay 20
  start cancelled backup "$dev" "$SCRATCH/keep/old.img"
  pid=$PID
  wait_for m read_bytes $((4 * MiB))
  sleep 0.5
  kill -INT "$pid"
  finish "$pid" 30
  [ "$RC" -eq 130 ] || { show cancelled; fail "exit code $RC after Ctrl-C, expected 130"; }
  kept_intact "a cancelled back-up"

  fault m clear
  run finished 0 backup "$dev" "$SCRATCH/keep/old.img"
  cmp "$SCRATCH/keep/old.img" "$SCRATCH/data" || fail "the finished back-up differs from the medium"
  [ "$(ls -A "$SCRATCH/keep")" = old.img ] || fail "the finished back-up left $(ls -A "$SCRATCH/keep")"
  ;;

*)
  fail "unknown case $CASE"
  ;;
esac
echo "PASSED: $CASE"

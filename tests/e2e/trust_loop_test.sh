#!/usr/bin/env bash
# Paths, races and signals on real loop devices: what the job opens is what it checks, files it
# leaves belong to the user who asked, and every way out cleans up. Usage: trust_loop_test.sh CLI CASE
CLI=$1
CASE=$2
. "$(dirname "$0")/loop_lib.sh"
require_loop_devices
export TESSAROLL_LOOP_REMOVABLE=1

MiB=$((1024 * 1024))

run() {  # run EXPECTED_EXIT ARGS...: runs the CLI, keeps stdout/stderr, checks the exit code
  local expected=$1
  shift
  set +e
  timeout 120 "$CLI" "$@" > "$SCRATCH/out" 2> "$SCRATCH/err" < /dev/null
  local rc=$?
  set -e
  if [ "$rc" -ne "$expected" ]; then
    echo "--- stdout"; cat "$SCRATCH/out"; echo "--- stderr"; cat "$SCRATCH/err"
    fail "tessaroll-cli $* exited with $rc, expected $expected"
  fi
}

reads_of() {  # reads_of DEVICE: read requests the device has completed so far
  awk '{ print $1 }' "/sys/block/$(basename "$1")/stat"
}

# Swaps the symbolic link $1 between the targets given until killed, resting 0 to 40 ms on each:
# a run then meets a swap at any point of its way, and sometimes none (without the rests, how
# often a run saw one target throughout hung on how long the program takes to look at the disks).
swapper() {
  local link=$1
  shift
  while :; do
    for target in "$@"; do
      ln -sfn "$target" "$link.new" && mv -Tf "$link.new" "$link"
      sleep "$(printf '0.%03d' $((RANDOM % 40)))"
    done
  done
}

case "$CASE" in
swap-race)
  # The image path flips between a good image, another disk that starts with a gzip stream, and
  # a FIFO nobody writes. A run may refuse (2) or fail (1), but never hang, never read the other
  # disk, and never succeed with anything but the good image on the medium.
  new_loop 16M; medium=$DEV
  new_loop 8M; other=$DEV
  head -c $MiB /dev/urandom > "$SCRATCH/good.img"
  { head -c 4096 /dev/urandom | gzip -c; head -c 4096 /dev/zero; } | dd of="$other" conv=notrunc status=none
  cp "$other" "$SCRATCH/other.before"
  mkfifo "$SCRATCH/fifo"
  # Only the medium is listed, so that nothing but a wrong open could read the other disk; the
  # system's own look at the disk written above is over before counting starts.
  export TESSAROLL_LOOP_REMOVABLE=$medium
  udevadm settle 2>/dev/null || sleep 1
  blockdev --flushbufs "$other"
  before=$(reads_of "$other")
  swapper "$SCRATCH/image" "$SCRATCH/good.img" "$other" "$SCRATCH/fifo" &
  SWAPPER=$!
  trap 'kill $SWAPPER 2>/dev/null || true; cleanup' EXIT
  # At least 80 runs, and on until one got the image (at most 400): which state a run meets is
  # chance, and a race that never let the good image through would prove nothing.
  ok=0 refused=0 failed=0
  for i in $(seq 400); do
    [ "$i" -le 80 ] || [ $ok -eq 0 ] || break
    dd if=/dev/zero of="$medium" bs=$MiB count=1 oflag=direct conv=notrunc status=none
    set +e
    timeout 20 "$CLI" write --yes "$SCRATCH/image" "$medium" > "$SCRATCH/out" 2> "$SCRATCH/err" < /dev/null
    rc=$?
    set -e
    case $rc in
    0)
      cmp -n $MiB "$SCRATCH/good.img" "$medium" ||
        { cat "$SCRATCH/err"; fail "run $i succeeded without the image on the medium"; }
      grep -q "verified" "$SCRATCH/err" || fail "run $i succeeded without its check"
      ok=$((ok + 1)) ;;
    1) failed=$((failed + 1)) ;;
    2) refused=$((refused + 1)) ;;
    124) fail "run $i hung: $(cat "$SCRATCH/err")" ;;
    *) cat "$SCRATCH/err"; fail "run $i exited with $rc" ;;
    esac
    grep -q "unexpected end of file\|gzip" "$SCRATCH/err" && fail "run $i decoded the other disk: $(cat "$SCRATCH/err")"
  done
  kill $SWAPPER
  wait $SWAPPER 2>/dev/null || true
  [ "$(reads_of "$other")" = "$before" ] || fail "the other disk was read ($before -> $(reads_of "$other") requests)"
  cmp "$SCRATCH/other.before" "$other" || fail "the other disk changed"
  echo "runs: $ok written, $refused refused, $failed failed"
  [ $ok -gt 0 ] || fail "no run got the image"
  ;;

not-root)
  id nobody >/dev/null 2>&1 || skip "no user nobody"
  for args in "list" "list --json" "wipe --yes E"; do
    set +e
    setpriv --reuid=nobody --regid=nogroup --clear-groups "$CLI" $args > "$SCRATCH/out" 2> "$SCRATCH/err" < /dev/null
    rc=$?
    set -e
    [ $rc -eq 2 ] || fail "$args without root exited with $rc, expected 2"
    grep -qx "Raw access to media needs root: run tessaroll-cli with sudo (or as root)" "$SCRATCH/err" ||
      fail "$args without root: $(cat "$SCRATCH/err")"
    [ ! -s "$SCRATCH/out" ] || fail "$args without root printed: $(cat "$SCRATCH/out")"
  done
  ;;

signals)
  # SIGTERM and SIGHUP cancel as Ctrl-C does: after the clean-up, with the shell's code for the
  # signal, the unfinished back-up removed and the medium released.
  new_loop 2G; dev=$DEV
  head -c 64M /dev/urandom | dd of="$dev" bs=1M oflag=direct status=none conv=notrunc
  mkdir -p "$SCRATCH/out.d"
  for sig in TERM HUP INT; do
    set +e
    "$CLI" backup --no-verify "$dev" "$SCRATCH/out.d/b.img" > "$SCRATCH/out" 2> "$SCRATCH/err" < /dev/null &
    pid=$!
    for _ in $(seq 200); do claimable "$dev" || break; sleep 0.05; done
    sleep 0.3
    kill -$sig $pid
    timeout 60 tail --pid=$pid -f /dev/null
    wait $pid
    rc=$?
    set -e
    expected=$((128 + $(kill -l $sig)))
    [ $rc -eq $expected ] || { cat "$SCRATCH/err"; fail "exit code $rc after SIG$sig, expected $expected"; }
    tail -n1 "$SCRATCH/err" | grep -qx "Cancelled" || fail "no Cancelled after SIG$sig: $(cat "$SCRATCH/err")"
    [ -z "$(ls -A "$SCRATCH/out.d")" ] || fail "SIG$sig left $(ls -A "$SCRATCH/out.d")"
    claimable "$dev" || fail "the medium is still claimed after SIG$sig"
  done
  ;;

backup-files)
  # A back-up belongs to whoever asked through sudo or pkexec, with that user's mode; a file it
  # replaces keeps its owner, group and mode; a symbolic link to a file replaces that file, a hard
  # link is replaced like any file; a long name fits, and a stale part file of ours goes.
  new_loop 8M; dev=$DEV
  head -c 8M /dev/urandom > "$dev"
  mkdir -p "$SCRATCH/home"
  chmod 0755 "$SCRATCH/home"
  ( umask 022; SUDO_UID=4242 SUDO_GID=4343 run 0 backup "$dev" "$SCRATCH/home/sudo.img" )
  [ "$(stat -c '%u:%g %a' "$SCRATCH/home/sudo.img")" = "4242:4343 644" ] ||
    fail "a back-up through sudo: $(stat -c '%u:%g %a' "$SCRATCH/home/sudo.img")"
  ( umask 022; PKEXEC_UID=65534 run 0 backup "$dev" "$SCRATCH/home/pkexec.img" )
  [ "$(stat -c '%u:%g %a' "$SCRATCH/home/pkexec.img")" = "65534:$(id -g nobody) 644" ] ||
    fail "a back-up through pkexec: $(stat -c '%u:%g %a' "$SCRATCH/home/pkexec.img")"

  echo old > "$SCRATCH/home/private.img"
  chown 4242:4343 "$SCRATCH/home/private.img"
  chmod 0600 "$SCRATCH/home/private.img"
  run 0 backup "$dev" "$SCRATCH/home/private.img"
  [ "$(stat -c '%u:%g %a' "$SCRATCH/home/private.img")" = "4242:4343 600" ] ||
    fail "a replaced file: $(stat -c '%u:%g %a' "$SCRATCH/home/private.img")"
  cmp "$SCRATCH/home/private.img" "$dev" || fail "the replaced file does not hold the back-up"

  mkdir -p "$SCRATCH/elsewhere"
  echo old > "$SCRATCH/elsewhere/real.img"
  ln -s "$SCRATCH/elsewhere/real.img" "$SCRATCH/home/link.img"
  run 0 backup "$dev" "$SCRATCH/home/link.img"
  [ -L "$SCRATCH/home/link.img" ] || fail "the symbolic link was replaced by a file"
  cmp "$SCRATCH/elsewhere/real.img" "$dev" || fail "the file the link names was not replaced"

  echo old > "$SCRATCH/home/a.img"
  ln "$SCRATCH/home/a.img" "$SCRATCH/home/b.img"
  run 0 backup "$dev" "$SCRATCH/home/a.img"
  cmp "$SCRATCH/home/a.img" "$dev" || fail "the hard link's name does not hold the back-up"
  [ "$(cat "$SCRATCH/home/b.img")" = old ] || fail "the other name of the hard link changed"

  long=$(printf 'x%.0s' $(seq 250)).img
  run 0 backup "$dev" "$SCRATCH/home/$long"
  cmp "$SCRATCH/home/$long" "$dev" || fail "a 254-character name"

  # On a file system without unnamed files (vfat, FUSE) the part file has a name that fits
  # NAME_MAX. A stale one of an earlier back-up to the same target goes, also one that a killed
  # back-up left, while anybody else's file stays.
  named=""
  if command -v mkfs.vfat >/dev/null && grep -qw vfat /proc/filesystems; then
    new_loop 32M; fat=$DEV
    mkfs.vfat -F 32 "$fat" >/dev/null
    mount_at "$fat" "$SCRATCH/named"
    named="vfat"
  elif command -v bindfs >/dev/null && [ -e /dev/fuse ]; then
    mkdir -p "$SCRATCH/bound" "$SCRATCH/named"
    bindfs "$SCRATCH/bound" "$SCRATCH/named" || skip "bindfs cannot mount here"
    MOUNTS+=("$SCRATCH/named")
    named="bindfs"
  fi
  if [ -n "$named" ]; then
    if perl -e 'use Fcntl; sysopen(my $f, $ARGV[0], 020200000 | O_RDWR, 0600) and exit 1; exit 0' \
        "$SCRATCH/named"; then :; else fail "$named has unnamed files: not the case tried"; fi
    touch "$SCRATCH/named/b.img.tessaroll-0badf00d.part" "$SCRATCH/named/other.part"
    run 0 backup "$dev" "$SCRATCH/named/b.img"
    cmp "$SCRATCH/named/b.img" "$dev" || fail "the back-up on $named"
    [ "$(ls "$SCRATCH/named")" = "$(printf 'b.img\nother.part')" ] ||
      fail "left on $named: $(ls "$SCRATCH/named")"
    run 0 backup "$dev" "$SCRATCH/named/$long"
    cmp "$SCRATCH/named/$long" "$dev" || fail "a 254-character name on $named"
    rm "$SCRATCH/named/$long"

    # Killed while the part file is being filled, from a medium slow enough to be caught at it.
    new_loop 64M; big=$DEV
    head -c 64M /dev/urandom > "$big"
    set +e
    "$CLI" backup --no-verify "$big" "$SCRATCH/named/k.img" > "$SCRATCH/out" 2> "$SCRATCH/err" < /dev/null &
    pid=$!
    for _ in $(seq 400); do
      compgen -G "$SCRATCH/named/k.img.tessaroll-*.part" >/dev/null && break
      kill -0 $pid 2>/dev/null || break
      sleep 0.01
    done
    kill -KILL $pid
    wait $pid
    set -e
    if compgen -G "$SCRATCH/named/k.img.tessaroll-*.part" >/dev/null; then
      run 0 backup "$dev" "$SCRATCH/named/k.img"
      cmp "$SCRATCH/named/k.img" "$dev" || fail "the back-up after a killed one on $named"
      [ "$(ls "$SCRATCH/named")" = "$(printf 'b.img\nk.img\nother.part')" ] ||
        fail "a killed back-up's part file stayed on $named: $(ls "$SCRATCH/named")"
    else
      echo "the killed back-up ended before its part file was seen: its clean-up not tried"
    fi
  else
    echo "neither vfat nor bindfs is available here: named part files not tried"
  fi
  ;;

folder-moved)
  # The back-up's folder renamed or removed while it runs: a clear failure, and nothing left in
  # the folder under its new name.
  new_loop 1G; dev=$DEV
  head -c 64M /dev/urandom | dd of="$dev" bs=1M oflag=direct status=none conv=notrunc
  for how in rename remove; do
    rm -rf "$SCRATCH/dir" "$SCRATCH/moved"
    mkdir -p "$SCRATCH/dir"
    set +e
    "$CLI" backup "$dev" "$SCRATCH/dir/b.img" > "$SCRATCH/out" 2> "$SCRATCH/err" < /dev/null &
    pid=$!
    for _ in $(seq 200); do claimable "$dev" || break; sleep 0.05; done
    sleep 0.2
    case $how in
    rename) mv "$SCRATCH/dir" "$SCRATCH/moved" ;;
    remove) rm -rf "$SCRATCH/dir" ;;
    esac
    timeout 120 tail --pid=$pid -f /dev/null
    wait $pid
    rc=$?
    set -e
    [ $rc -eq 1 ] || { cat "$SCRATCH/err"; fail "exit code $rc with the folder ${how}d"; }
    grep -q "was renamed or removed during the back-up" "$SCRATCH/err" ||
      fail "no clear failure with the folder ${how}d: $(cat "$SCRATCH/err")"
    [ ! -e "$SCRATCH/moved" ] || [ -z "$(ls -A "$SCRATCH/moved")" ] ||
      fail "left in the renamed folder: $(ls -A "$SCRATCH/moved")"
    [ ! -e "$SCRATCH/dir" ] || fail "the removed folder came back"
  done
  ;;

many-jobs)
  # Jobs started together on one medium: one runs, every other is refused with 2.
  new_loop 64M; dev=$DEV
  head -c 16M /dev/urandom > "$SCRATCH/data.img"
  pids=()
  for i in $(seq 8); do
    case $((i % 2)) in
    0) "$CLI" write --yes "$SCRATCH/data.img" "$dev" > "$SCRATCH/out.$i" 2> "$SCRATCH/err.$i" < /dev/null & ;;
    1) "$CLI" wipe --yes "$dev" > "$SCRATCH/out.$i" 2> "$SCRATCH/err.$i" < /dev/null & ;;
    esac
    pids+=($!)
  done
  zero=0 two=0
  for i in $(seq 8); do
    set +e
    timeout 120 tail --pid=${pids[$((i - 1))]} -f /dev/null
    wait ${pids[$((i - 1))]}
    rc=$?
    set -e
    case $rc in
    0) zero=$((zero + 1)) ;;
    2) two=$((two + 1)) ;;
    *) cat "$SCRATCH/err.$i"; fail "job $i exited with $rc" ;;
    esac
  done
  [ $zero -ge 1 ] || fail "no job ran"
  [ $((zero + two)) -eq 8 ] || fail "$zero ran, $two refused"
  ;;

*)
  fail "unknown case $CASE"
  ;;
esac
echo "PASSED: $CASE"

#!/usr/bin/env bash
# Several media at once through tessaroll-cli, on four loop devices (one of them on faultfs, to
# fail or vanish part-way): one image written and checked on each, one medium dropped while the
# others finish, a clone onto three, and the progress as JSON lines.
# Usage: many_media_test.sh CLI FAULTFS CASE
CLI=$1
FAULTFS=$2
CASE=$3
. "$(dirname "$0")/loop_lib.sh"
trap 'exit 143' TERM
require_loop_devices

MiB=$((1024 * 1024))
SIZE=$((48 * MiB))

show() { echo "--- stdout"; cat "$SCRATCH/$1.out"; echo "--- stderr"; cat "$SCRATCH/$1.err"; }

run() {  # run NAME EXPECTED_EXIT ARGS...
  local name=$1 expected=$2 rc=0
  shift 2
  timeout 120 "$CLI" "$@" > "$SCRATCH/$name.out" 2> "$SCRATCH/$name.err" < /dev/null || rc=$?
  [ "$rc" -eq "$expected" ] || { show "$name"; fail "tessaroll-cli $* exited with $rc, expected $expected"; }
}

holds() {  # holds DEV FILE: the device starts with FILE's bytes (read past every cache)
  local n
  n=$(stat -c %s "$2")
  # Not a pipe: cmp stops reading at n bytes, and dd's broken pipe would fail the check.
  cmp -n "$n" <(dd if="$1" iflag=direct bs=1M count=$(( (n + MiB - 1) / MiB )) status=none) "$2" ||
    fail "$1 does not hold $(basename "$2")"
}

expect_line() {  # expect_line NAME EXTENDED_REGEX
  grep -qE "$2" "$SCRATCH/$1.err" || { show "$1"; fail "$1: no line matching '$2' on stderr"; }
}

# Four media, each with its own old contents; their nodes in MEDIA, the file system NAME faultfs's
# when asked for (FAULTY=1: the second medium).
media() {
  MEDIA=()
  local i
  for i in 0 1 2 3; do
    if [ "${FAULTY:-0}" = 1 ] && [ "$i" = 1 ]; then
      require_faultfs
      head -c "$SIZE" /dev/urandom > "$SCRATCH/old$i"
      CONTENT="$SCRATCH/old$i" fault_loop "$SIZE" m
    else
      new_loop "$SIZE"
      head -c "$SIZE" /dev/urandom > "$DEV"
      cp "$DEV" "$SCRATCH/old$i"
    fi
    MEDIA+=("$DEV")
  done
  export TESSAROLL_LOOP_REMOVABLE
  TESSAROLL_LOOP_REMOVABLE=$(IFS=,; echo "${MEDIA[*]}")
}

case $CASE in
write-four)
  media
  head -c $((20 * MiB + 4096)) /dev/urandom > "$SCRATCH/os.img"
  run four 0 write -y "$SCRATCH/os.img" "${MEDIA[@]}"
  for dev in "${MEDIA[@]}"; do
    holds "$dev" "$SCRATCH/os.img"
    letter=$("$CLI" list | awk -F'\t' -v d="$dev" '$3 == d { print substr($1, 1, 1) }')
    expect_line four "^$letter: verified$"
  done
  # What lies past the image is each medium's own.
  for i in 0 1 2 3; do
    cmp -s <(tail -c +$((20 * MiB + 4097)) "${MEDIA[$i]}") <(tail -c +$((20 * MiB + 4097)) "$SCRATCH/old$i") ||
      fail "${MEDIA[$i]} changed past the image"
  done
  ;;

one-fails)
  # The second medium refuses writes past 8 MiB: it alone fails, with its own cause and state.
  FAULTY=1 media
  head -c $((24 * MiB)) /dev/urandom > "$SCRATCH/os.img"
  fault m write-error $((8 * MiB))
  run failing 1 write -y --no-probe "$SCRATCH/os.img" "${MEDIA[@]}"
  bad=$("$CLI" list | awk -F'\t' -v d="${MEDIA[1]}" '$3 == d { print substr($1, 1, 1) }')
  expect_line failing "^$bad: failed: Failed to write chunkdata: .*; the medium was partly overwritten: it holds the first [0-9.]+ MB of the image and must be written again or wiped$"
  for i in 0 2 3; do
    holds "${MEDIA[$i]}" "$SCRATCH/os.img"
    letter=$("$CLI" list | awk -F'\t' -v d="${MEDIA[$i]}" '$3 == d { print substr($1, 1, 1) }')
    expect_line failing "^$letter: verified$"
  done
  [ "$(grep -c ': verified$' "$SCRATCH/failing.err")" -eq 3 ] || { show failing; fail "not three verified"; }
  ;;

one-unplugged)
  FAULTY=1 media
  head -c $((24 * MiB)) /dev/urandom > "$SCRATCH/os.img"
  fault m unplug-after-writes $((6 * MiB))
  run unplugged 1 write -y --no-probe "$SCRATCH/os.img" "${MEDIA[@]}"
  expect_line unplugged ": failed: The medium was removed or stopped answering \("
  [ "$(grep -c ': verified$' "$SCRATCH/unplugged.err")" -eq 3 ] || { show unplugged; fail "not three verified"; }
  for i in 0 2 3; do holds "${MEDIA[$i]}" "$SCRATCH/os.img"; done
  ;;

clone-three)
  media
  # The source: a medium with a file system on it.
  mkfs.ext4 -q -F -L SOURCE "${MEDIA[0]}"
  dd if="${MEDIA[0]}" of="$SCRATCH/source" iflag=direct bs=1M status=none
  run clone 0 clone -y "${MEDIA[0]}" "${MEDIA[1]}" "${MEDIA[2]}" "${MEDIA[3]}"
  for i in 1 2 3; do holds "${MEDIA[$i]}" "$SCRATCH/source"; done
  holds "${MEDIA[0]}" "$SCRATCH/source"
  [ "$(grep -c ': verified$' "$SCRATCH/clone.err")" -eq 3 ] || { show clone; fail "not three verified"; }
  # The source as a target, and a medium named twice, are refused before anything is touched.
  run self 2 clone -y "${MEDIA[0]}" "${MEDIA[1]}" "${MEDIA[0]}"
  run twice 2 write -y "$SCRATCH/source" "${MEDIA[1]}" "${MEDIA[1]}"
  ;;

json)
  media
  head -c $((24 * MiB)) /dev/urandom > "$SCRATCH/os.img"
  run json 0 write -y --progress=json "$SCRATCH/os.img" "${MEDIA[0]}" "${MEDIA[1]}"
  command -v jq >/dev/null || skip "jq is not installed"
  # Every line of standard output is one JSON object; each medium ends verified.
  jq -e -s 'length > 0' "$SCRATCH/json.out" >/dev/null || { show json; fail "standard output is no JSON lines"; }
  [ "$(jq -r -s '[.[] | select(.type == "end" and .result == "verified")] | length' "$SCRATCH/json.out")" -eq 2 ] ||
    { show json; fail "not two verified ends"; }
  jq -e -s 'all(.[] | select(.type == "progress"); .v == 1 and (.medium | length) == 1 and .done >= 0 and .total > 0 and (.phase | IN("probe", "write", "check")))' \
    "$SCRATCH/json.out" >/dev/null || { show json; fail "a progress line lacks its fields"; }
  ;;

*)
  fail "unknown case $CASE"
  ;;
esac

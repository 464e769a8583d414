#!/usr/bin/env bash
# Times tessaroll-cli against its peers on file-backed loop devices (direct I/O on). Rows:
#   raw jobs (SIZE_MIB of random data)
#     write-ram   image in RAM (tmpfs) → medium   tessaroll-cli write --no-verify | dd 4M direct | bmaptool
#     write-disk  the same, the image on the disk of the loop device's backing file
#     backup      medium → file                   tessaroll-cli backup --no-verify | dd | bmaptool
#     wipe                                        tessaroll-cli wipe --no-verify | dd from /dev/zero | bmaptool
#     (fio, 4 MiB writes, 8 in flight, direct, is the device's write limit)
#   verify        the write job with its read-back check (the default) against fio writing and then
#                 reading the same amount (the read limit: 4 MiB reads, 8 in flight, direct) and
#                 against etcher-sdk writing with its verification
#   compressed images (IMAGE_MIB: an MBR and an ext4 partition filled from /usr, built once and
#   kept in BENCH_CACHE), each written by tessaroll-cli --no-verify, bmaptool copy --nobmap and
#   etcher-sdk, with the format's standard decoder(s) alone to /dev/null as the limit:
#     img (uncompressed, dd as well)  xz-mt (xz -T0 -6)  xz (xz -6)  gz (gzip -6)  zst (zstd -T0 -19)
#     bz2 (bzip2 -9)  zip (zip -6)
#   zst is also written with the check, and zst and bz2 also by their decoder piped into dd
#   (zstd -d | dd, lbzip2 -d | dd, oflag=direct): a table holds those rows to their decoders.
#   backup-zst    tessaroll-cli backup MEDIUM x.img.zst against dd iflag=direct | zstd -T0 -3 > file
#   probe         tessaroll-cli probe and the quick probe of a write against f3probe on counterfeit
#                 faultfs cards and a 64 GiB medium throttled to 20 MB/s (bench/probe.sh)
#   bmap, bmap-slow  an image with a block map against bmaptool copy --bmap, on the loop device as
#                 it is and throttled to 30/90 MiB/s (bench/bmap.sh, which runs them)
# Every tool is timed from its start until its data is flushed; the tools of a row take turns
# within each round (each round starts with the next one) and caches are dropped before every run,
# so the rows report medians of the ratios taken within a round: this virtual disk's speed drifts
# too much for figures from separate blocks of runs to be compared. Every run's result is checked
# (media read back with direct I/O); a peer that leaves a wrong result is reported as "wrong".
# Peak RSS of tessaroll-cli is reported for the compressed rows.
#
# Usage: bench/run.sh [BUILD_DIR]      (root)
#   ROUNDS=3         rounds per row
#   ROWS=all         comma-separated rows or groups: raw (write-ram,write-disk,backup,wipe), verify,
#                    compressed (img,xz-mt,xz,gz,zst,bz2,zip), backup-zst, probe, bmap, bmap-slow
#   SIZE_MIB=1024    size of the raw rows' image and medium
#   IMAGE_MIB=512    size of the realistic image (compressed rows)
#   ETCHER=1         0 leaves etcher-sdk out (it is installed from npm into bench/node/)
#   TIMEOUT=180      seconds after which a run counts as hung
#   BENCH_DIR=/var/tmp RAM_DIR=/dev/shm BENCH_CACHE=/var/tmp/tessaroll-bench-cache
# Exits 1 when a tessaroll-cli run failed or left a wrong result.
# The whole script is one block, read before any of it runs: editing it during a long run does
# not change the run.
{
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD=${1:-build}
CLI=$(realpath "$BUILD/src/cli/tessaroll-cli")
ROUNDS=${ROUNDS:-3}
SIZE_MIB=${SIZE_MIB:-1024}
IMAGE_MIB=${IMAGE_MIB:-512}
ETCHER=${ETCHER:-1}
TIMEOUT=${TIMEOUT:-180}
CACHE=${BENCH_CACHE:-/var/tmp/tessaroll-bench-cache}

[ "$(id -u)" -eq 0 ] || { echo "bench/run.sh needs root (loop devices, dropping caches)" >&2; exit 1; }
[ -x "$CLI" ] || { echo "no tessaroll-cli in $BUILD (build it first)" >&2; exit 1; }

RAW_ROWS=(write-ram write-disk backup wipe)
COMPRESSED_ROWS=(img xz-mt xz gz zst bz2 zip)
BMAP_ROWS=(bmap bmap-slow)
ALL_ROWS=("${RAW_ROWS[@]}" verify "${COMPRESSED_ROWS[@]}" backup-zst probe "${BMAP_ROWS[@]}")
selected=" "
IFS=',' read -r -a wanted_rows <<< "${ROWS:-all}"
for row in "${wanted_rows[@]}"; do
  case $row in
    all) selected+="${ALL_ROWS[*]} " ;;
    raw) selected+="${RAW_ROWS[*]} " ;;
    compressed) selected+="${COMPRESSED_ROWS[*]} " ;;
    *)
      [[ " ${ALL_ROWS[*]} " == *" $row "* ]] || { echo "unknown row '$row' (rows: ${ALL_ROWS[*]}; groups: all raw compressed)" >&2; exit 1; }
      selected+="$row "
      ;;
  esac
done
want() { [[ "$selected" == *" $1 "* ]]; }
want_any() {
  local row
  for row in "$@"; do want "$row" && return 0; done
  return 1
}

DIR=$(mktemp -d "${BENCH_DIR:-/var/tmp}/tessaroll-bench.XXXXXX")
RAM=$(mktemp -d "${RAM_DIR:-/dev/shm}/tessaroll-bench.XXXXXX")
loops=()
packing=()
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  local d
  for d in "${packing[@]}"; do
    pkill -P "$d" 2> /dev/null || true
    kill "$d" 2> /dev/null || true
  done
  for d in "${loops[@]}"; do losetup -d "$d" 2>/dev/null || true; done
  rm -rf "$DIR" "$RAM"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# --- What the bench needs, installed where it is missing -----------------------------------------

apt_updated=0
# apt_install PACKAGE...: installs the packages, saying which; fails quietly (the caller decides).
apt_install() {
  [ $# -gt 0 ] || return 0
  echo "Installing $*"
  if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@" > "$DIR/apt.log" 2>&1; then
    if [ $apt_updated = 0 ]; then
      apt_updated=1
      apt-get update -q > /dev/null 2>&1 || true
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@" > "$DIR/apt.log" 2>&1 && return 0
    fi
    tail -n 5 "$DIR/apt.log" >&2
    return 1
  fi
}
# need COMMAND:PACKAGE...: installs the packages of the commands that are missing.
need() {
  local pair missing=()
  for pair in "$@"; do
    command -v "${pair%%:*}" > /dev/null || [[ " ${missing[*]} " == *" ${pair#*:} "* ]] || missing+=("${pair#*:}")
  done
  apt_install "${missing[@]}"
}

need fio:fio bmaptool:bmap-tools pigz:pigz losetup:mount blkdiscard:util-linux cmp:diffutils perl:perl \
  || { echo "could not install what the bench needs" >&2; exit 1; }
[ -x /usr/bin/time ] || apt_install time || { echo "could not install /usr/bin/time" >&2; exit 1; }
if want_any "${COMPRESSED_ROWS[@]}" backup-zst; then
  need xz:xz-utils zstd:zstd bzip2:bzip2 lbzip2:lbzip2 gzip:gzip zip:zip unzip:unzip sfdisk:fdisk \
    mkfs.ext4:e2fsprogs || { echo "could not install the compressors" >&2; exit 1; }
fi

# etcher-sdk goes into bench/node/ (ignored by git): the committed package.json pins a reachable
# bzip2 stream in place of the git URL it names, and npm leaves the native modules its block-device
# writes need unbuilt, so they are built here against the system's node headers.
ETCHER_JS=""
setup_etcher() {
  if [ "$ETCHER" != 1 ]; then
    echo "etcher-sdk: left out (ETCHER=$ETCHER)"
    return
  fi
  need node:nodejs npm:npm || true
  if ! command -v node > /dev/null || ! command -v npm > /dev/null; then
    echo "etcher-sdk: skipped, node or npm is missing and could not be installed"
    return
  fi
  if [ ! -f /usr/include/node/node_api.h ] && ! apt_install libnode-dev; then
    echo "etcher-sdk: skipped, no node headers (libnode-dev) to build its native modules with"
    return
  fi
  local dir=$HERE/node
  mkdir -p "$dir"
  cp "$HERE/etcher/flash.js" "$dir/"
  if ! cmp -s "$HERE/etcher/package.json" "$dir/package.json" || [ ! -d "$dir/node_modules/etcher-sdk" ]; then
    echo "Installing etcher-sdk from npm into $dir ..."
    cp "$HERE/etcher/package.json" "$dir/"
    if ! (cd "$dir" && npm install --no-audit --no-fund --loglevel=error) > "$DIR/npm.log" 2>&1; then
      tail -n 10 "$DIR/npm.log" >&2
      rm -f "$dir/package.json"
      echo "etcher-sdk: skipped, npm install failed"
      return
    fi
  fi
  local natives="require('$dir/node_modules/@ronomon/direct-io'); require('$dir/node_modules/mountutils')"
  if ! node -e "$natives" > /dev/null 2>&1; then
    echo "Building etcher-sdk's native modules ..."
    if ! (cd "$dir" && npm rebuild @ronomon/direct-io mountutils --nodedir=/usr) > "$DIR/npm.log" 2>&1 \
        || ! node -e "$natives" > /dev/null 2>&1; then
      tail -n 10 "$DIR/npm.log" >&2
      echo "etcher-sdk: skipped, its native modules do not build"
      return
    fi
  fi
  ETCHER_JS=$dir/flash.js
}
if want_any verify "${COMPRESSED_ROWS[@]}"; then
  setup_etcher
fi

# --- Helpers -------------------------------------------------------------------------------------

q() { printf '%q ' "$@"; }

drop_caches() {
  sync
  echo 3 > /proc/sys/vm/drop_caches
}

# attach FILE: MEDIUM becomes a loop device on FILE with direct I/O, detached when the bench ends.
attach() {
  MEDIUM=$(losetup -f --show --direct-io=on "$1")
  loops+=("$MEDIUM")
}

# rd FILE: the file's bytes, read with direct I/O where its file system offers it, so that checking
# a run leaves the page cache as the run found it.
rd() {
  if [ -b "$1" ] || [ "$(stat -f -c %T "$1")" != tmpfs ]; then
    dd if="$1" iflag=direct bs=4M status=none
  else
    cat "$1"
  fi
}
same() { cmp -s <(rd "$1") <(rd "$2"); }

# Before a run that writes a medium, 4 KiB marks go onto it every 1/32 of its size and at its end:
# a tool that stops early or writes nothing cannot pass for one that wrote, however right the
# previous tool's result was.
MARK=$DIR/mark.bin
head -c 4096 /dev/urandom > "$MARK"
mark_offsets() {
  local blocks=$(($(blockdev --getsize64 "$1") / 4096)) i
  for i in $(seq 0 31); do echo $((blocks * i / 32)); done
  echo $((blocks - 1))
}
mark() {
  local off
  for off in $(mark_offsets "$1"); do
    dd if="$MARK" of="$1" bs=4096 seek="$off" oflag=direct conv=notrunc status=none
  done
}
marks_gone() {
  local off
  for off in $(mark_offsets "$1"); do
    ! cmp -s "$MARK" <(dd if="$1" bs=4096 skip="$off" count=1 iflag=direct status=none) || return 1
  done
}

# ours ARGS...: a tessaroll-cli command whose peak RSS goes to $DIR/rss.txt.
ours() { q /usr/bin/time -v -o "$DIR/rss.txt" "$CLI" "$@"; }

median() {
  [ $# -gt 0 ] || { echo ""; return; }
  printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}
isnum() { [[ "$1" =~ ^[0-9]+(\.[0-9]+)?$ ]]; }

# --- fio: the device's limits, its own figures (its start-up not counted) ------------------------

# fio_mibps DEVICE RW MIB [MORE FIO JOBS...]: the limit job's MiB/s, with any further jobs beside it.
fio_mibps() {
  local dev=$1 rw=$2 mib=$3 field=48
  shift 3
  [ "$rw" = read ] && field=7
  drop_caches
  fio --output-format=terse --terse-version=3 \
      --name=limit --filename="$dev" --rw="$rw" --bs=4M --iodepth=8 --ioengine=libaio --direct=1 \
      --size="${mib}M" --end_fsync=1 "$@" \
    | awk -F';' -v f=$field '$3 == "limit" { printf "%.1f\n", $f / 1024 }'
}

# --- The rounds ----------------------------------------------------------------------------------

# S[ROW|TOOL|ROUND]: MiB/s of that run, or what went wrong: wrong, failed, hung.
declare -A S RSS CHK
declare -a row_tools
MEDIUM=""        # the row's medium
EXPECT=""        # what the medium must hold after a write (a file), or "" for no such check
BACKUP=""        # a back-up row's file (removed before, checked after each run)
ROW_MIB=0
failed_ours=0

# check_run ROW TOOL: did the run leave the right result?
check_run() {
  local row=$1 tool=$2
  case $tool in dec:* | fio-* | fio) return 0 ;; esac
  case $row in
    wipe) marks_gone "$MEDIUM" ;;
    backup) same "$MEDIUM" "$BACKUP" ;;
    backup-zst) cmp -s <(zstd -q -d -c "$BACKUP") <(rd "$MEDIUM") ;;
    *) [ -z "$EXPECT" ] || same "$EXPECT" "$MEDIUM" ;;
  esac
}

# A run that takes three times as long as the row's slowest good run so far (at least a minute,
# at most TIMEOUT) counts as hung: a peer that hangs on a format costs a minute, not the bench.
ROW_SLOWEST=0
run_timeout() {
  awk -v w="$ROW_SLOWEST" -v t="$TIMEOUT" 'BEGIN { x = w > 0 ? 3 * w : t; if (x < 60) x = 60; if (x > t) x = t; printf "%.0f", x }'
}

# run_one ROW TOOL ROUND COMMAND: times one run and records its speed or its failure.
run_one() {
  local row=$1 tool=$2 r=$3 cmd=$4 key="$1|$2|$3"
  case $tool in
    fio) S[$key]=$(fio_mibps "$MEDIUM" write "$ROW_MIB"); return ;;
    fio-read) S[$key]=$(fio_mibps "$MEDIUM" read "$ROW_MIB"); return ;;
    fio-shared)
      S[$key]=$(fio_mibps "$MEDIUM" write "$ROW_MIB" --name=source --filename="$DIR/image.img" \
        --rw=read --bs=4M --iodepth=8 --ioengine=libaio --direct=1 --size="${ROW_MIB}M")
      return ;;
  esac
  case $tool in dec:*) ;; *)
    [ -n "$BACKUP" ] && rm -f "$BACKUP"
    [ -n "$MEDIUM" ] && [ -z "$BACKUP" ] && mark "$MEDIUM" ;;
  esac
  rm -f "$DIR/rss.txt"
  drop_caches
  local t0 t1 rc=0
  t0=$(date +%s.%N)
  # timeout signals the command's whole process group, so a hung pipeline ends as well.
  timeout -k 5 "$(run_timeout)" bash -c "$cmd" > "$DIR/last.log" 2>&1 || rc=$?
  t1=$(date +%s.%N)
  if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
    S[$key]=hung
  elif [ $rc -ne 0 ]; then
    S[$key]=failed
    echo "    $row/$tool failed (exit $rc):" >&2
    tail -n 3 "$DIR/last.log" | sed 's/^/      /' >&2
  elif ! check_run "$row" "$tool"; then
    S[$key]=wrong
    echo "    $row/$tool reported success but left a wrong result" >&2
  else
    S[$key]=$(awk -v m="$ROW_MIB" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", m / (b - a) }')
    ROW_SLOWEST=$(awk -v a="$t0" -v b="$t1" -v w="$ROW_SLOWEST" 'BEGIN { d = b - a; print (d > w) ? d : w }')
  fi
  if [ -f "$DIR/rss.txt" ]; then
    RSS[$key]=$(awk -F': ' '/Maximum resident set size/ { printf "%.0f", $2 / 1024 }' "$DIR/rss.txt")
  fi
  # The check phase's speed as the CLI states it in its summary (the last line naming the check).
  CHK[$key]=$(perl -ne '$v = $1 if /(?:verif|check|pr\S*f)(?:.*?)([0-9]+(?:\.[0-9]+)?)\s*Mi?B\/s/i;
                        END { print $v if defined $v }' "$DIR/last.log")
  case ${S[$key]} in
    wrong | failed | hung)
      case $tool in tessaroll*) failed_ours=1 ;; esac
      # A killed or failed tool may hold the device a moment longer.
      udevadm settle 2> /dev/null || sleep 1 ;;
  esac
}

# bench_row ROW TOOL=COMMAND...: the tools take turns within each round, each round starting with
# the next tool, so neither the device's drift nor a throttle after a burst favours one of them.
# A tool that failed, hung or was wrong once is not run again in this row.
bench_row() {
  local row=$1
  shift
  local specs=("$@") n=$# r i spec tool
  row_tools=()
  ROW_SLOWEST=0
  for spec in "${specs[@]}"; do row_tools+=("${spec%%=*}"); done
  TOOLS[$row]="${row_tools[*]}"
  for r in $(seq "$ROUNDS"); do
    for i in $(seq 0 $((n - 1))); do
      spec=${specs[$(((r + i) % n))]}
      tool=${spec%%=*}
      if [ "$r" -gt 1 ] && ! isnum "${S[$row|$tool|$((r - 1))]:-x}"; then
        S[$row|$tool|$r]=${S[$row|$tool|$((r - 1))]}
        continue
      fi
      run_one "$row" "$tool" "$r" "${spec#*=}"
    done
  done
  for tool in "${row_tools[@]}"; do
    local list=""
    for r in $(seq "$ROUNDS"); do list+="${S[$row|$tool|$r]} "; done
    printf '  %-10s %-18s %14s   (rounds: %s)\n' "$row" "$(shown "$tool")" "$(fmt_mib "$(figure "$row" "$tool")")" "${list% }"
  done
}
declare -A TOOLS
# A tool's name as shown: a decoder's command line (tool names hold no spaces).
shown() {
  local t=${1#dec:}
  echo "${t//_/ }"
}

# figure ROW TOOL: the median MiB/s of a tool's runs, or why there is none.
figure() {
  local vals=() r v
  for r in $(seq "$ROUNDS"); do
    v=${S[$1|$2|$r]:-}
    isnum "$v" || { echo "${v:-—}"; return; }
    vals+=("$v")
  done
  printf '%.0f' "$(median "${vals[@]}")"
}

# ratio ROW EXPR: the median over the rounds of an awk expression on that round's speeds, in which
# s["TOOL"] is the tool's MiB/s; rounds where a tool named in EXPR has no speed are left out.
ratio() {
  local row=$1 expr=$2 vals=() r tool v ok assign
  for r in $(seq "$ROUNDS"); do
    ok=1
    assign=""
    for tool in ${TOOLS[$row]}; do
      v=${S[$row|$tool|$r]:-}
      if isnum "$v"; then
        assign+="s[\"$tool\"] = $v; "
      elif [[ "$expr" == *"\"$tool\""* ]]; then
        ok=0
      fi
    done
    [ $ok = 1 ] || continue
    vals+=("$(awk "BEGIN { $assign v = $expr; printf \"%.4f\", v }")")
  done
  median "${vals[@]}"
}
# ratio_best ROW PEER...: the median over the rounds of ours / the fastest peer that ran right in
# that round.
ratio_best() {
  local row=$1 vals=() r p v ours top
  shift
  for r in $(seq "$ROUNDS"); do
    ours=${S[$row|${OURS:-tessaroll}|$r]:-}
    isnum "$ours" || continue
    top=0
    for p in "$@"; do
      v=${S[$row|$p|$r]:-}
      if isnum "$v" && awk -v a="$v" -v b="$top" 'BEGIN { exit !(a > b) }'; then top=$v; fi
    done
    [ "$top" != 0 ] || continue
    vals+=("$(awk -v a="$ours" -v b="$top" 'BEGIN { printf "%.4f", a / b }')")
  done
  median "${vals[@]}"
}
fmt_x() { isnum "${1:-x}" && awk -v v="$1" 'BEGIN { printf "%.2f×", v }' || echo "—"; }
fmt_pct() { isnum "${1:-x}" && awk -v v="$1" 'BEGIN { printf "%.0f %%", 100 * v }' || echo "—"; }
fmt_mib() { isnum "${1:-x}" && echo "$1 MiB/s" || echo "${1:-—}"; }
# met VALUE OP TARGET: "yes"/"no" for a target.
met() { isnum "${1:-x}" || { echo "—"; return; }; awk -v v="$1" -v t="$3" -v op="$2" 'BEGIN { ok = op == ">=" ? v >= t : v <= t; print ok ? "yes" : "**no**" }'; }

rss_median() {
  local vals=() r
  for r in $(seq "$ROUNDS"); do
    [ -n "${RSS[$1|$2|$r]:-}" ] && vals+=("${RSS[$1|$2|$r]}")
  done
  median "${vals[@]}"
}

# with_etcher NAME ARGS...: adds etcher-sdk's run as NAME to the array `specs` where it is set up.
with_etcher() {
  local name=$1
  shift
  [ -z "$ETCHER_JS" ] || specs+=("$name=$(q node "$ETCHER_JS" "$@")")
}

# --- Raw rows and verification: SIZE_MIB of random data ------------------------------------------

bytes=$((SIZE_MIB * 1024 * 1024))
if want_any "${RAW_ROWS[@]}" verify; then
  echo "Preparing a ${SIZE_MIB} MiB image and a loop device in $DIR ..."
  head -c $bytes /dev/urandom > "$DIR/image.img"
  cp "$DIR/image.img" "$RAM/image.img"
  truncate -s $bytes "$DIR/zero.img"
  fallocate -l $bytes "$DIR/medium.bin"
  attach "$DIR/medium.bin"
  # Written once before any run, so that no run (fio's reads above all) meets unwritten extents.
  dd if="$DIR/image.img" of="$MEDIUM" bs=4M oflag=direct conv=fsync status=none
  export TESSAROLL_LOOP_REMOVABLE="$MEDIUM"
  ROW_MIB=$SIZE_MIB
  echo "Device $MEDIUM, ${SIZE_MIB} MiB, $ROUNDS rounds each:"

  EXPECT=$RAM/image.img
  if want write-ram; then
    bench_row write-ram \
      "fio=" \
      "tessaroll=$(ours write --yes --no-verify "$RAM/image.img" "$MEDIUM")" \
      "dd=$(q dd if="$RAM/image.img" of="$MEDIUM" bs=4M oflag=direct conv=fsync status=none)" \
      "bmaptool=$(q bmaptool copy --nobmap "$RAM/image.img" "$MEDIUM")"
  fi
  if want write-disk; then
    bench_row write-disk \
      "fio=" \
      "fio-shared=" \
      "tessaroll=$(ours write --yes --no-verify "$DIR/image.img" "$MEDIUM")" \
      "dd=$(q dd if="$DIR/image.img" of="$MEDIUM" bs=4M oflag=direct conv=fsync status=none)" \
      "bmaptool=$(q bmaptool copy --nobmap "$DIR/image.img" "$MEDIUM")"
  fi
  if want verify; then
    specs=("tessaroll=$(ours write --yes "$RAM/image.img" "$MEDIUM")" \
      "fio=" \
      "tessaroll-no-check=$(ours write --yes --no-verify "$RAM/image.img" "$MEDIUM")" \
      "fio-read=")
    with_etcher etcher-sdk "$RAM/image.img" "$MEDIUM" --verify
    bench_row verify "${specs[@]}"
  fi
  EXPECT=""
  if want backup; then
    BACKUP=$DIR/backup.img
    bench_row backup \
      "tessaroll=$(ours backup --no-verify "$MEDIUM" "$BACKUP")" \
      "dd=$(q dd if="$MEDIUM" of="$BACKUP" bs=4M oflag=direct conv=fsync status=none)" \
      "bmaptool=$(q bmaptool copy --nobmap "$MEDIUM" "$BACKUP")"
    BACKUP=""
  fi
  if want wipe; then
    bench_row wipe \
      "fio=" \
      "tessaroll=$(ours wipe --yes --no-verify "$MEDIUM")" \
      "dd=$(q dd if=/dev/zero of="$MEDIUM" bs=4M count=$((SIZE_MIB / 4)) oflag=direct conv=fsync status=none)" \
      "bmaptool=$(q bmaptool copy --nobmap "$DIR/zero.img" "$MEDIUM")"
  fi
fi

# --- Compressed rows: a realistic image, built once ----------------------------------------------

# The image: an MBR and one ext4 partition, four fifths of it taken by a fixed, shuffled choice of
# the system's programs, libraries, manual pages, documentation, icons and translations from /usr,
# as in a system image (it compresses about 3.7:1 with gzip, 5:1 with xz); the rest is free and
# zero. The file system is made on a file of its own and copied into place, which needs no
# partition scanning of loop devices.
build_image() {
  local img=$1 stage=$RAM/usr fill=$((IMAGE_MIB * 13 / 16))
  echo "Building a ${IMAGE_MIB} MiB image (MBR, ext4 filled from /usr) in $CACHE ..."
  mkdir -p "$stage"
  (cd /usr && { find bin sbin lib/x86_64-linux-gnu libexec share/doc share/icons share/locale share/man \
      -xdev -type f -size -32M -printf '%s\t%p\n' 2> /dev/null || true; }) \
    | LC_ALL=C sort -t$'\t' -k2 | shuf --random-source=<(yes) \
    | awk -F'\t' -v lim=$((fill * 1048576)) '{ b = int(($1 + 4095) / 4096) * 4096 } s + b <= lim { s += b; print $2 }' \
      > "$DIR/usr.list"
  tar -C /usr --files-from="$DIR/usr.list" -cf - | tar -C "$stage" -xf -
  rm -f "$img.tmp"
  truncate -s "${IMAGE_MIB}M" "$img.tmp"
  printf 'label: dos\nstart=2048, type=83\n' | sfdisk -q "$img.tmp"
  truncate -s $((IMAGE_MIB - 1))M "$DIR/part.img"
  mkfs.ext4 -q -F -b 4096 -L BENCH -d "$stage" "$DIR/part.img"
  dd if="$DIR/part.img" of="$img.tmp" bs=1M seek=1 conv=notrunc,sparse status=none
  rm -rf "$stage" "$DIR/part.img"
  mv "$img.tmp" "$img"
}

declare -A PACKED    # ROW → the compressed image's file name in the cache
if want_any "${COMPRESSED_ROWS[@]}" backup-zst; then
  base=system-${IMAGE_MIB}
  mkdir -p "$CACHE"
  [ -f "$CACHE/$base.img" ] || build_image "$CACHE/$base.img"
  PACKED=([img]=$base.img [xz-mt]=$base-mt.img.xz [xz]=$base.img.xz [gz]=$base.img.gz
          [zst]=$base.img.zst [bz2]=$base.img.bz2 [zip]=$base.zip)
  # Each makes "$out" from "$in" (zip into a file, as archives are published, not as a stream).
  # shellcheck disable=SC2016
  declare -A PACK_CMD=(
    [xz-mt]='xz -T0 -6 -c "$in" > "$out"' [xz]='xz -T1 -6 -c "$in" > "$out"'
    [gz]='gzip -6 -c "$in" > "$out"' [zst]='zstd -q -T0 -19 -c "$in" > "$out"'
    [bz2]='bzip2 -9 -c "$in" > "$out"' [zip]='zip -q -6 "$out" "$in"')
  # All at once: the single-threaded compressors take minutes each, and this is done only once.
  for row in "${COMPRESSED_ROWS[@]}"; do
    if [ "$row" = img ] || ! want "$row" || [ -f "$CACHE/${PACKED[$row]}" ]; then continue; fi
    echo "Compressing: ${PACK_CMD[$row]} (in=$base.img) ..."
    rm -f "$CACHE/tmp-${PACKED[$row]}"
    (cd "$CACHE" && in=$base.img out=tmp-${PACKED[$row]} bash -c "${PACK_CMD[$row]}" \
      && mv "tmp-${PACKED[$row]}" "${PACKED[$row]}") &
    packing+=($!)
  done
  for pid in "${packing[@]}"; do
    wait "$pid" || { echo "compressing the image failed" >&2; exit 1; }
  done
  packing=()
  for row in "${COMPRESSED_ROWS[@]}"; do
    if [ "$row" != img ] && want "$row"; then cp "$CACHE/${PACKED[$row]}" "$RAM/"; fi
  done
  cp "$CACHE/$base.img" "$RAM/"
  IMG=$RAM/$base.img

  fallocate -l "${IMAGE_MIB}M" "$DIR/cmedium.bin"
  attach "$DIR/cmedium.bin"
  dd if="$IMG" of="$MEDIUM" bs=4M oflag=direct conv=fsync status=none
  export TESSAROLL_LOOP_REMOVABLE="$MEDIUM"
  ROW_MIB=$IMAGE_MIB
  echo "Device $MEDIUM, ${IMAGE_MIB} MiB image, $ROUNDS rounds each (MiB/s of image data):"

  declare -A DECODERS=(
    [img]="" [xz-mt]="xz -T2 -d -c" [xz]="xz -d -c" [gz]="gzip -d -c;pigz -d -c" [zst]="zstd -d -c"
    [bz2]="bzip2 -d -c;lbzip2 -d -c" [zip]="unzip -p")
  EXPECT=$IMG
  for row in "${COMPRESSED_ROWS[@]}"; do
    want "$row" || continue
    f=$RAM/${PACKED[$row]}
    specs=("tessaroll=$(ours write --yes --no-verify "$f" "$MEDIUM")"
           "bmaptool=$(q bmaptool copy --nobmap "$f" "$MEDIUM")")
    [ "$row" = img ] && specs+=("dd=$(q dd if="$f" of="$MEDIUM" bs=4M oflag=direct conv=fsync status=none)")
    IFS=';' read -r -a decs <<< "${DECODERS[$row]}"
    for d in "${decs[@]}"; do
      # shellcheck disable=SC2086
      specs+=("dec:${d// /_}=$(q $d "$f") > /dev/null")
    done
    # The decoder piped into dd is what a user without tools would run; zstd is also timed with
    # our read-back check, which the peers lack.
    to_medium="$(q dd of="$MEDIUM" bs=4M iflag=fullblock oflag=direct conv=fsync status=none)"
    case $row in
      zst) specs+=("tessaroll+check=$(ours write --yes "$f" "$MEDIUM")"
                   "zstd|dd=$(q zstd -q -d -c "$f") | $to_medium") ;;
      bz2) specs+=("lbzip2|dd=$(q lbzip2 -d -c "$f") | $to_medium") ;;
    esac
    with_etcher etcher-sdk "$f" "$MEDIUM"
    bench_row "$row" "${specs[@]}"
  done
  EXPECT=""

  if want backup-zst; then
    dd if="$IMG" of="$MEDIUM" bs=4M oflag=direct conv=fsync status=none
    BACKUP=$DIR/backup.img.zst
    bench_row backup-zst \
      "tessaroll=$(ours backup --no-verify "$MEDIUM" "$BACKUP")" \
      "dd|zstd=$(q dd if="$MEDIUM" bs=4M iflag=direct status=none) | zstd -q -T0 -3 > $(q "$BACKUP") && sync $(q "$BACKUP")" \
      "tessaroll+check=$(ours backup "$MEDIUM" "$BACKUP")"
    BACKUP=""
  fi
fi

# --- Tables --------------------------------------------------------------------------------------

echo
if want_any "${RAW_ROWS[@]}"; then
  echo "| job | tessaroll-cli | dd 4M direct | bmaptool | ours / best peer | device limit (fio) | ours / limit |"
  echo "|---|---|---|---|---|---|---|"
  for row in "${RAW_ROWS[@]}"; do
    want "$row" || continue
    limit="—"
    lr="—"
    if [[ " ${TOOLS[$row]} " == *" fio "* ]]; then
      limit=$(fmt_mib "$(figure "$row" fio)")
      lr=$(fmt_pct "$(ratio "$row" 's["tessaroll"] / s["fio"]')")
    fi
    echo "| $row | $(fmt_mib "$(figure "$row" tessaroll)") | $(fmt_mib "$(figure "$row" dd)") |" \
      "$(fmt_mib "$(figure "$row" bmaptool)") | $(fmt_x "$(ratio_best "$row" dd bmaptool)") |" \
      "$limit | $lr |"
  done
  if want write-disk; then
    echo
    echo "write-disk: the device takes $(fmt_mib "$(figure write-disk fio-shared)") (fio) while the image is read" \
      "from its disk; tessaroll-cli reaches $(fmt_pct "$(ratio write-disk 's["tessaroll"] / s["fio-shared"]')") of that."
  fi
  echo
fi

if want verify; then
  # The check's read speed: as the CLI's summary states it, else from the time the same write
  # takes without its check in the same round.
  how="not measured"
  for r in $(seq "$ROUNDS"); do
    c=${CHK[verify|tessaroll|$r]:-}
    a=${S[verify|tessaroll|$r]:-}
    b=${S[verify|tessaroll-no-check|$r]:-}
    if isnum "$c" && isnum "$a"; then
      how="from the CLI's summary"
      S[verify|check|$r]=$c
    elif isnum "$a" && isnum "$b"; then
      how="derived: size / (time with check − time without)"
      S[verify|check|$r]=$(awk -v m="$ROW_MIB" -v a="$a" -v b="$b" 'BEGIN { d = 1 / a - 1 / b; if (d > 0) printf "%.1f", 1 / d; else print "n/a" }')
    else
      S[verify|check|$r]=${a:-failed}
      isnum "$a" && S[verify|check|$r]="n/a"
    fi
  done
  TOOLS[verify]+=" check"
  t_ratio=$(ratio verify '(1 / s["tessaroll"]) / (1 / s["fio"] + 1 / s["fio-read"])')
  c_ratio=$(ratio verify 's["check"] / s["fio-read"]')
  echo "| write with its check (${SIZE_MIB} MiB, image in RAM) | figure | target | met |"
  echo "|---|---|---|---|"
  echo "| tessaroll-cli write (write + check) | $(fmt_mib "$(figure verify tessaroll)") | | |"
  echo "| tessaroll-cli write --no-verify | $(fmt_mib "$(figure verify tessaroll-no-check)") | | |"
  echo "| fio write / fio read (device limits) | $(fmt_mib "$(figure verify fio)") / $(fmt_mib "$(figure verify fio-read)") | | |"
  echo "| time: ours / (fio write + fio read) | $(fmt_x "$t_ratio") | ≤ 1.15× | $(met "$t_ratio" '<=' 1.15) |"
  echo "| check's read speed ($how) | $(fmt_mib "$(figure verify check)") | | |"
  echo "| check / fio read limit | $(fmt_pct "$c_ratio") | ≥ 90 % | $(met "$c_ratio" '>=' 0.90) |"
  if [ -n "$ETCHER_JS" ]; then
    e_ratio=$(ratio verify 's["tessaroll"] / s["etcher-sdk"]')
    echo "| etcher-sdk write + verify | $(fmt_mib "$(figure verify etcher-sdk)") | | |"
    echo "| ours / etcher-sdk | $(fmt_x "$e_ratio") | ≥ 2× | $(met "$e_ratio" '>=' 2) |"
  else
    echo "| etcher-sdk write + verify | not run | ≥ 2× | — |"
  fi
  echo
fi

if want_any "${COMPRESSED_ROWS[@]}"; then
  declare -A TARGET=([xz-mt]=1.5 [xz]=0.95 [gz]=1.5 [zst]=1.5 [bz2]=1.0 [zip]=1.5)
  echo "| image (${IMAGE_MIB} MiB) | compressed | tessaroll-cli | peak RSS | bmaptool | etcher-sdk | ours / best peer | decoder alone | ours / decoder | target | met |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  for row in "${COMPRESSED_ROWS[@]}"; do
    want "$row" || continue
    size=$(stat -c %s "$RAM/${PACKED[$row]}")
    packed=$(awk -v s="$size" -v m="$IMAGE_MIB" 'BEGIN { printf "%.0f MiB (%.1f:1)", s / 1048576, m * 1048576 / s }')
    peers=(bmaptool etcher-sdk)
    [ "$row" = img ] && peers+=(dd)
    pr=$(ratio_best "$row" "${peers[@]}")
    dec_text=""
    dr=""
    for t in ${TOOLS[$row]}; do
      [[ $t == dec:* ]] || continue
      dec_text+="${dec_text:+, }\`$(shown "$t")\` $(fmt_mib "$(figure "$row" "$t")")"
      # The format's standard decoder (listed first) is the one ours is held against.
      [ -n "$dr" ] || dr=$(ratio "$row" "s[\"tessaroll\"] / s[\"$t\"]")
    done
    rss=$(rss_median "$row" tessaroll)
    [ -n "$rss" ] && rss=$(awk -v r="$rss" 'BEGIN { printf (r > 256 ? "**%d MiB**" : "%d MiB"), r }')
    target="—"
    ok="—"
    case $row in
      xz) target="≥ 95 % of \`xz -d\`"; ok=$(met "$dr" '>=' 0.95) ;;
      img) ;;
      *) target="≥ ${TARGET[$row]}× best peer"; ok=$(met "$pr" '>=' "${TARGET[$row]}") ;;
    esac
    echo "| $row | $packed | $(fmt_mib "$(figure "$row" tessaroll)") | ${rss:-—} | $(fmt_mib "$(figure "$row" bmaptool)") |" \
      "$( [ -n "$ETCHER_JS" ] && fmt_mib "$(figure "$row" etcher-sdk)" || echo "not run") | $(fmt_x "$pr") |" \
      "${dec_text:-—} | $( [ -n "$dr" ] && fmt_pct "$dr" || echo "—") | $target | $ok |"
  done
  echo
fi

# speed_line TEXT RATIO TARGET: one line of the decoder-speed table.
speed_line() { echo "| $1 | $(fmt_x "$2") | ≥ $3× | $(met "$2" '>=' "$3") |"; }
if want_any zst xz bz2; then
  echo "| decoder-bound rows (medians of the ratios per round) | ratio | target | met |"
  echo "|---|---|---|---|"
  if want zst; then
    speed_line "zst --no-verify / \`zstd -d\` alone" "$(ratio zst 's["tessaroll"] / s["dec:zstd_-d_-c"]')" 0.9
    speed_line "zst with its check / \`zstd -d\` alone" "$(ratio zst 's["tessaroll+check"] / s["dec:zstd_-d_-c"]')" 0.7
    speed_line "zst with its check / best of bmaptool, \`zstd -d \| dd\`" \
      "$(OURS=tessaroll+check ratio_best zst bmaptool "zstd|dd")" 1.5
  fi
  if want xz; then
    speed_line "xz (one block) / \`xz -d\` alone" "$(ratio xz 's["tessaroll"] / s["dec:xz_-d_-c"]')" 0.95
  fi
  if want bz2; then
    speed_line "bz2 / \`lbzip2 -d \| dd\`" "$(ratio bz2 's["tessaroll"] / s["lbzip2|dd"]')" 0.9
  fi
  echo
fi

if want backup-zst; then
  br=$(ratio backup-zst 's["tessaroll"] / s["dd|zstd"]')
  rss=$(rss_median backup-zst tessaroll)
  echo "| back-up (${IMAGE_MIB} MiB) | tessaroll-cli | with its check | dd iflag=direct \\| zstd -T0 -3 | ours / peer | peak RSS | target | met |"
  echo "|---|---|---|---|---|---|---|---|"
  echo "| .img.zst | $(fmt_mib "$(figure backup-zst tessaroll)") | $(fmt_mib "$(figure backup-zst tessaroll+check)") |" \
    "$(fmt_mib "$(figure backup-zst "dd|zstd")") | $(fmt_x "$br") | ${rss:+$rss MiB} | ≥ 1.0× | $(met "$br" '>=' 1.0) |"
  echo
fi

if want probe; then
  ROUNDS=$ROUNDS BENCH_DIR=${BENCH_DIR:-/var/tmp} bash "$HERE/probe.sh" "$BUILD" || failed_ours=1
  echo
fi

# Block maps have an image and a throttled medium of their own: a script of their own runs them.
bmap_rows=""
for row in "${BMAP_ROWS[@]}"; do want "$row" && bmap_rows+="${bmap_rows:+,}$row"; done
if [ -n "$bmap_rows" ]; then
  need mkfs.ext4:e2fsprogs lsblk:util-linux || { echo "could not install what bench/bmap.sh needs" >&2; exit 1; }
  ROUNDS=$ROUNDS ROWS=$bmap_rows BENCH_DIR=$DIR RAM_DIR=$RAM bash "$HERE/bmap.sh" "$BUILD" || failed_ours=1
fi

if [ $failed_ours = 1 ]; then
  echo "tessaroll-cli failed or left a wrong result in at least one run (see above)." >&2
  exit 1
fi
exit 0
}

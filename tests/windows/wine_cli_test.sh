#!/usr/bin/env bash
# tessaroll-cli.exe under wine against a loop device that a private wine prefix maps as drive E:
# (the raw device "e::", a folder for "e:", the drive type from the registry). Each case runs in
# the one prefix, as wine's start-up costs half a minute.
#   wine_cli_test.sh TESSAROLL-CLI.EXE
EXE=$1
. "$(dirname "$0")/../e2e/loop_lib.sh"
require_loop_devices
WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
[ -x "$WINE" ] || skip "wine64 is not installed"
export PATH=$PATH:/usr/lib/wine WINEPREFIX=$SCRATCH/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY  # the command line needs no window; wine must not wait for an X server

stop_wine() { wineserver -k 2>/dev/null || true; wineserver -w 2>/dev/null || true; }
trap 'stop_wine; cleanup' EXIT

MiB=$((1024 * 1024))
"$WINE" wineboot -i >/dev/null 2>&1 || fail "wineboot could not set up a prefix"

new_loop 64M
mkdir -p "$SCRATCH/edir"
ln -sfn "$SCRATCH/edir" "$WINEPREFIX/dosdevices/e:"
ln -sfn "$DEV" "$WINEPREFIX/dosdevices/e::"

drive_type() {  # drive_type floppy|hd: what GetDriveTypeA answers for E:
  "$WINE" reg add 'HKLM\Software\Wine\Drives' /v e: /d "$1" /f >/dev/null 2>&1
  stop_wine
}

winpath() {  # the Windows name of a Unix path, through the Z: drive
  local p=${1//\//\\}
  echo "Z:$p"
}

run() {  # run EXPECTED_EXIT ARGS...
  local expected=$1
  shift
  set +e
  "$WINE" "$EXE" "$@" > "$SCRATCH/out" 2> "$SCRATCH/err" < /dev/null
  local rc=$?
  set -e
  tr -d '\r' < "$SCRATCH/out" > "$SCRATCH/out.txt"
  tr -d '\r' < "$SCRATCH/err" > "$SCRATCH/err.txt"
  if [ "$rc" -ne "$expected" ]; then
    echo "--- stdout"; cat "$SCRATCH/out.txt"; echo "--- stderr"; cat "$SCRATCH/err.txt"
    fail "tessaroll-cli.exe $* exited with $rc, expected $expected"
  fi
}

# Wine reads a drive through the Linux page cache that kept the writes, and the program says so
# instead of "verified": the comparison passed, but was not independent of the cache.
expect_verified() {
  grep -qE "^check: .*, (verified|compared, but through the system's cache, which could not be emptied: the check was not independent)$" "$SCRATCH/err.txt" ||
    fail "$1: no passed check in: $(cat "$SCRATCH/err.txt")"
}

same_start() {  # same_start FILE: the medium begins with FILE, byte for byte
  cmp -n "$(stat -c %s "$1")" "$1" "$DEV" || fail "the medium does not hold $1"
}

drive_type floppy

echo "== list shows the drive with the size found by reading"
run 0 list
grep -qP '^E:\\ \(.*\)\t64\.00 MB\t' "$SCRATCH/out.txt" ||
  fail "E: is not listed as a 64 MB medium: $(cat "$SCRATCH/out.txt")"

echo "== list --json is a document a script can parse, with the drive in it"
run 0 list --json
jq -e --argjson size $((64 * MiB)) 'any(.[]; .letter == "E" and .size == $size)' \
  "$SCRATCH/out.txt" >/dev/null ||
  fail "list --json: $(cat "$SCRATCH/out.txt")"

echo "== write of a raw ISO"
iso=/usr/lib/ipxe/ipxe.iso
[ -f "$iso" ] || skip "$iso is missing (Debian package ipxe)"
head -c $((64 * MiB)) /dev/urandom > "$DEV"
run 0 write -y "$(winpath "$iso")" E:
expect_verified "write of the ISO"
same_start "$iso"

echo "== write of an .img.xz"
{ cat "$iso"; head -c $((5 * MiB + 1000)) /dev/urandom; } > "$SCRATCH/image.img"
xz -T2 -k -3 "$SCRATCH/image.img"
run 0 write -y "$(winpath "$SCRATCH/image.img.xz")" 'e:\'
expect_verified "write of the .img.xz"
same_start "$SCRATCH/image.img"

echo "== backup of the whole medium"
run 0 backup E "$(winpath "$SCRATCH/backup.img")"
expect_verified "backup"
cmp "$SCRATCH/backup.img" "$DEV" || fail "the back-up differs from the medium"

echo "== a back-up replaces an older file and leaves no part file behind"
ln -s backup.img "$SCRATCH/link.img"
run 0 wipe -y E:
run 0 backup E "$(winpath "$SCRATCH/link.img")"
expect_verified "backup through a link"
[ -L "$SCRATCH/link.img" ] || fail "the link was replaced instead of the file it names"
cmp "$SCRATCH/backup.img" "$DEV" || fail "the older back-up was not replaced by the new one"
leftover=$(find "$SCRATCH" -name '*.part')
[ -z "$leftover" ] || fail "part files left behind: $leftover"

echo "== wipe --no-format"
run 0 wipe -y --no-format E:
expect_verified "wipe"
wipe_pattern $((64 * MiB)) 512 "$SCRATCH/pattern"
cmp "$SCRATCH/pattern" "$DEV" || fail "the wiped medium does not hold the wipe pattern"

echo "== format, checked on Linux"
run 0 format -y --label WINE E:
grep -q "^format: MBR, FAT" "$SCRATCH/err.txt" || fail "no line says what was laid out: $(cat "$SCRATCH/err.txt")"
[ "$(blkid -p -o value -s PTTYPE "$DEV")" = dos ] || fail "no MBR after the format"
read -r start size < <(partx -g -n 1 -o START,SECTORS "$DEV")
part=$(losetup -f --show -o $((start * 512)) --sizelimit $((size * 512)) "$DEV")
fsck.fat -n "$part" > "$SCRATCH/fsck.txt" 2>&1 || { losetup -d "$part"; cat "$SCRATCH/fsck.txt"; fail "fsck.fat finds faults"; }
label=$(blkid -p -o value -s LABEL "$part" || true)
losetup -d "$part"
[ "$label" = WINE ] || fail "the label is '$label', not WINE"
cp "$DEV" "$SCRATCH/wiped"

echo "== a drive of type hd is refused and left alone"
drive_type hd
run 0 list
! grep -q '^E:' "$SCRATCH/out.txt" || fail "a fixed drive is listed: $(cat "$SCRATCH/out.txt")"
run 2 write -y "$(winpath "$iso")" E:
grep -q "is not a removable medium" "$SCRATCH/err.txt" ||
  fail "unexpected refusal: $(cat "$SCRATCH/err.txt")"
cmp "$SCRATCH/wiped" "$DEV" || fail "a refused write changed the medium"
echo "PASSED"

#!/usr/bin/env bash
# tessaroll.exe as a person uses it on Windows: under wine in Xvfb with openbox, driven with
# xdotool, on a loop device that wine sees as the removable drive E:.
#   0. another disk behind E: and WM_DEVICECHANGE: the row shows it, and the first one again;
#   1. an image that is too large: Ja to the question, the failure box answered, the device
#      untouched;
#   2. a good image chosen with "…" in the system's open dialog; Nein leaves the focus on Starten,
#      which Enter and Space press again; Ja, "Abgeschlossen!", the device starts with the image;
#   3. a back-up into a file named in the system's save dialog: the file is the whole device;
#   4. a back-up cancelled as soon as it starts, on a medium slowed down to 4 MB/s (a blkio
#      cgroup): the box that says so, no back-up file, and Schließen ends the program.
# Every step waits for a state (a window, a box, a pixel), never for a time, and clicks again
# where a click was lost.
# Usage: wine_dialog_test.sh PATH/TO/tessaroll.exe PATH/TO/device_change_broadcast.exe  (root).
# Exit 77 (skipped) where wine, Xvfb, openbox, xdotool or loop devices are not to be had.
# SHOT=file.png keeps a picture of the dialog with the drive selected (docs/screenshot-windows.png
# is one).
set -euo pipefail

exe="$(realpath "${1:?usage: $0 PATH/TO/tessaroll.exe PATH/TO/device_change_broadcast.exe}")"
broadcast="$(realpath "${2:?usage: $0 PATH/TO/tessaroll.exe PATH/TO/device_change_broadcast.exe}")"
skip() {
    echo "SKIPPED: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root for losetup"
wine="$(command -v wine64 || command -v wine || true)"
[ -n "$wine" ] || [ ! -x /usr/lib/wine/wine64 ] || wine=/usr/lib/wine/wine64
[ -n "$wine" ] || skip "wine64 is not installed"
wineserver="$(command -v wineserver || echo "$(dirname "$wine")/wineserver")"
for tool in Xvfb openbox xdotool xwininfo xprop import losetup cmp; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done

work="$(mktemp -d /tmp/tessaroll_wine_XXXXXX)"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
pids=()
loop=""
other=""
slow=""
app=""
cleanup() {
    local pid
    if [ -d "$WINEPREFIX" ]; then "$wineserver" -k 2>/dev/null || true; fi
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    if [ -n "$loop" ]; then losetup -d "$loop" 2>/dev/null || true; fi
    if [ -n "$other" ]; then losetup -d "$other" 2>/dev/null || true; fi
    if [ -n "$slow" ] && [ -d "$slow" ]; then rmdir "$slow" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAILED: $*" >&2
    # What the screen showed, kept past the clean-up.
    if import -window root /tmp/wine_dialog_failure.png 2>/dev/null; then
        echo "screen: /tmp/wine_dialog_failure.png" >&2
    fi
    [ -f "$work/program.log" ] && tail -n 20 "$work/program.log" >&2
    exit 1
}

# Polls `$@` until it succeeds; fails with `what` after about 60 s.
until_true() {
    local what="$1"
    shift
    for _ in $(seq 600); do
        "$@" && return 0
        [ -z "$app" ] || kill -0 "$app" 2>/dev/null || fail "the program ended while waiting for $what"
        sleep 0.1
    done
    fail "$what did not come"
}

# shellcheck source=tests/x_session.sh
source "$(dirname "$0")/../x_session.sh"
start_x_session "$work"

# The medium: 64 MiB with noise at its start; the images: one too large, one that fits.
truncate -s 64M "$work/medium.bin"
head -c $((1 << 20)) /dev/urandom | dd of="$work/medium.bin" conv=notrunc status=none
cp "$work/medium.bin" "$work/original.bin"
head -c $((3 << 20)) /dev/urandom >"$work/good.img"
truncate -s 80M "$work/too-large.img"
loop="$(losetup --find --show "$work/medium.bin" 2>"$work/losetup.log")" ||
    skip "losetup is not permitted here: $(cat "$work/losetup.log")"
truncate -s 32M "$work/other.bin"
other="$(losetup --find --show "$work/other.bin")"

# A private prefix in which E: is the loop device as a removable drive.
"$wine" wineboot -i >"$work/wineboot.log" 2>&1 || fail "wineboot: $(tail -n 5 "$work/wineboot.log")"
"$wineserver" -w
mkdir -p "$work/e-folder"
# Wine reads a drive's volume label from this file.
echo STICK >"$work/e-folder/.windows-label"
ln -sfn "$work/e-folder" "$WINEPREFIX/dosdevices/e:"
ln -sfn "$loop" "$WINEPREFIX/dosdevices/e::"
"$wine" reg add 'HKLM\Software\Wine\Drives' /v e: /d floppy /f >/dev/null 2>&1
"$wineserver" -w

windows_path() { echo "Z:${1//\//\\}"; }

"$wine" "$exe" >"$work/program.log" 2>&1 &
app=$!
pids+=("$app")

find_dialog() {
    dialog="$(xdotool search --onlyvisible --name '^Korvandelis Tessaroll 3.0.1$' 2>/dev/null |
        head -n1)"
    [ -n "$dialog" ]
}
dialog=""
until_true "the main window" find_dialog
eval "$(xdotool getwindowgeometry --shell "$dialog")"

# Visible windows of the program other than the dialog: its boxes.
boxes() { xdotool search --onlyvisible --pid "$app" 2>/dev/null | grep -vx "$dialog" || true; }
no_box() { [ -z "$(boxes)" ]; }
box_titled() {  # box_titled REGEX: a box whose title matches is up; its id in $box
    local id
    for id in $(boxes); do
        if xdotool getwindowname "$id" 2>/dev/null | grep -Eq "$1"; then
            box="$id"
            return 0
        fi
    done
    return 1
}

# Dialog units to the dialog's client pixels (419 x 289 units).
px() { echo $(($1 * WIDTH / 419)) $(($2 * HEIGHT / 289)); }
click_at() {  # click_at X Y in dialog units
    local x y
    read -r x y < <(px "$1" "$2")
    xdotool mousemove --window "$dialog" "$x" "$y" click 1
}
pixel() {  # pixel X Y in dialog units: the colour there as rrggbb
    local x y
    read -r x y < <(px "$1" "$2")
    import -window "$dialog" -crop "1x1+$x+$y" -depth 8 txt:- 2>/dev/null |
        grep -oE '#[0-9A-Fa-f]{6}' | head -n1 | tr -d '#' | tr 'A-F' 'a-f'
}
# The first row of the medium list is highlighted (selected) where no text is drawn.
row_selected() { [ "$(pixel 300 131)" != "ffffff" ]; }
rows_listed() {
    # A listed row draws its text: some pixel of the name cell is dark.
    local x
    for x in 132 136 140 144; do
        [ "$(pixel "$x" 131)" = "ffffff" ] || return 0
    done
    return 1
}
select_row() {
    for _ in 1 2 3; do
        click_at 300 131
        for _ in $(seq 30); do
            row_selected && return 0
            sleep 0.1
        done
    done
    fail "the row could not be selected"
}
set_file() {
    click_at 200 93
    xdotool key ctrl+a BackSpace
    xdotool type --delay 5 "$(windows_path "$1")"
}
# Names a file in the system's open or save dialog, whose name field has the focus.
type_into_file_dialog() {
    local file_dialog="$box"
    xdotool windowactivate --sync "$file_dialog" 2>/dev/null || true
    xdotool key ctrl+a
    xdotool type --delay 5 "$(windows_path "$1")"
    xdotool key Return
    until_true "the file dialog to close" no_box
}
browse_file() {
    for _ in 1 2 3; do
        click_at 387 93
        for _ in $(seq 50); do
            box_titled '.' && { type_into_file_dialog "$1"; return 0; }
            sleep 0.1
        done
    done
    fail "the open dialog did not come"
}
# Start, until its box (the question, or the save dialog) is up: a lost click, or a row or field
# that did not take, is retried. FILE empty: the field keeps what it holds.
start_until_box() {
    local file="$1"
    for _ in 1 2 3; do
        [ -z "$file" ] || set_file "$file"
        select_row
        click_at 151 229
        for _ in $(seq 100); do
            box_titled '.' && return 0
            sleep 0.1
        done
    done
    fail "the question did not come"
}
answer_yes() {
    # Nein is the default; Ja by its access key, again until the box is gone.
    local question="$box"
    for _ in 1 2 3; do
        xdotool windowactivate --sync "$question" 2>/dev/null || true
        xdotool key --clearmodifiers alt+j
        for _ in $(seq 50); do
            xdotool getwindowname "$question" >/dev/null 2>&1 || return 0
            xwininfo -id "$question" 2>/dev/null | grep -q IsViewable || return 0
            sleep 0.1
        done
    done
    fail "the question did not take Ja"
}
device_starts_with() { cmp -s -n "$(stat -c %s "$1")" "$1" "$loop"; }

until_true "the drive E: in the list" rows_listed

# The pixels of the first row, to tell what it shows.
first_row() {
    local x y w h
    read -r x y < <(px 128 126)
    read -r w h < <(px 268 9)
    import -window "$dialog" -crop "${w}x${h}+$x+$y" -depth 8 rgb:- 2>/dev/null | md5sum
}
row_is() { [ "$(first_row)" = "$1" ]; }
row_is_not() { [ "$(first_row)" != "$1" ]; }

echo "0. another disk behind E:, announced by WM_DEVICECHANGE"
before="$(first_row)"
ln -sfn "$other" "$WINEPREFIX/dosdevices/e::"
"$wine" "$broadcast" || fail "the device change could not be sent"
until_true "the row of the other disk" row_is_not "$before"
ln -sfn "$loop" "$WINEPREFIX/dosdevices/e::"
"$wine" "$broadcast" || fail "the device change could not be sent"
until_true "the row of the first disk again" row_is "$before"
[ -n "${SHOT:-}" ] && { select_row; import -window "$dialog" "$SHOT"; }

echo "1. an image that is too large"
start_until_box "$work/too-large.img"
answer_yes
box=""
until_true "the failure box" box_titled '^$'
xdotool windowactivate --sync "$box" 2>/dev/null || true
xdotool key Return
until_true "the dialog alone again" no_box
cmp -s "$work/original.bin" "$loop" || fail "the device changed although the image did not fit"

echo "2. a good image chosen with the open dialog; Nein twice, then Ja"
browse_file "$work/good.img"
start_until_box ""
# Nein (the default) gives the focus back to Starten, where Enter and then Space press it again.
for key in Return space; do
    xdotool windowactivate --sync "$box" 2>/dev/null || true
    xdotool key Return
    until_true "the question to close" no_box
    xdotool key "$key"
    until_true "the question after $key on Starten" box_titled '.'
done
answer_yes
until_true "the completion box" box_titled '.'
xdotool windowactivate --sync "$box" 2>/dev/null || true
xdotool key Return
until_true "the dialog alone again" no_box
device_starts_with "$work/good.img" || fail "the device does not hold the image"

echo "3. a back-up into a file named in the save dialog"
click_at 240 60
# Start asks for the target in the save dialog, whatever the field holds.
start_until_box ""
type_into_file_dialog "$work/backup.img"
until_true "the completion box" box_titled '.'
xdotool windowactivate --sync "$box" 2>/dev/null || true
xdotool key Return
until_true "the dialog alone again" no_box
cmp -s "$work/backup.img" "$loop" || fail "the back-up is not the device"

echo "4. a back-up cancelled as it starts, on a slow medium"
# Reads of the medium by the program at 4 MB/s: a back-up would take half a minute, so the cancel
# surely comes first. The cache must not answer them instead.
slow="/sys/fs/cgroup/blkio/tessaroll_wine_$$"
mkdir "$slow" 2>/dev/null || skip "no blkio cgroup to slow the medium down (steps 0 to 3 passed)"
echo "$(lsblk -dno MAJ:MIN "$loop" | tr -d ' ') $((4 << 20))" >"$slow/blkio.throttle.read_bps_device"
echo "$app" >"$slow/cgroup.procs"
blockdev --flushbufs "$loop"
start_until_box ""
type_into_file_dialog "$work/cancelled.img"
# Abbrechen at once: the job hears of it with its first report.
click_at 384 229
# Once the job has let go of the medium, a box says that nothing was saved; until then a click
# only asks for the cancel again.
box=""
until_true "the cancel's box" box_titled '.'
xdotool windowactivate --sync "$box" 2>/dev/null || true
xdotool key Return
until_true "the dialog alone again" no_box
# Cancelled, the dialog is idle again: Schließen now ends the program.
for _ in $(seq 100); do
    kill -0 "$app" 2>/dev/null || break
    # The window may be gone by now.
    click_at 384 229 2>/dev/null || true
    sleep 0.2
done
kill -0 "$app" 2>/dev/null && fail "Schließen did not end the program"
wait "$app" || fail "the program ended with status $?"
app=""
[ ! -e "$work/cancelled.img" ] || fail "the cancelled back-up was completed"
echo "PASSED"

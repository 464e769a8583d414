#!/usr/bin/env bash
# The real program as a person uses it: under Xvfb with a window manager (openbox), driven with
# xdotool, on a loop device that plays the stick.
#   1. write an image that is too large: Ja to the question, the failure box answered with Return,
#      the device untouched, the window usable again;
#   2. write a good image: Ja, "Abgeschlossen!", the device starts with the image;
#   3. wipe answered Nein: the device untouched;
#   4. a disk that is not listed comes and goes: the chosen row stays chosen, Starten enabled;
#   5. the close box ends the program.
# Usage: xvfb_e2e.sh PATH/TO/tessaroll  (root). Exit 77 (skipped) where Xvfb, openbox, xdotool or
# loop devices are not to be had. SHOT_DIR=dir keeps a screenshot of every box.
# Every step waits for a state (a window, the focus, a row drawn or selected, the field's text)
# and repeats an input whose effect did not come; none waits for a fixed time.
set -euo pipefail

prog="${1:?usage: $0 PATH/TO/tessaroll}"
skip() {
    echo "SKIPPED: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root for losetup and raw access to the loop device"
for tool in Xvfb openbox xdotool xwininfo xprop xclip import convert losetup cmp; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done

work="$(mktemp -d /tmp/tessaroll_xvfb_XXXXXX)"
shots="${SHOT_DIR:-$work/shots}"
mkdir -p "$shots"
pids=()
loop=""
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

shot() {
    if command -v import >/dev/null; then
        import -window root "$shots/$1.png" 2>/dev/null || true
    fi
}

fail() {
    echo "FAILED: $*" >&2
    shot "failure"
    exit 1
}

# shellcheck source=tests/x_session.sh
source "$(dirname "$0")/../x_session.sh"
start_x_session "$work"

# The medium: 8 MiB of noise on a loop device; the images: one too large, one that fits.
head -c $((8 << 20)) /dev/urandom >"$work/medium.bin"
cp "$work/medium.bin" "$work/original.bin"
head -c $((12 << 20)) /dev/urandom >"$work/too-large.img"
head -c $((3 << 20)) /dev/urandom >"$work/good.img"
loop="$(losetup --find --show "$work/medium.bin" 2>"$work/losetup.log")" ||
    skip "losetup is not permitted here: $(cat "$work/losetup.log")"

TESSAROLL_NO_ELEVATE=1 TESSAROLL_LOOP_REMOVABLE="$loop" QT_QPA_PLATFORM=xcb \
    "$prog" >"$work/program.log" 2>&1 &
app=$!
pids+=("$app")

# Visible windows of the program: the dialog alone, or the dialog and one box.
windows() {
    xdotool search --onlyvisible --pid "$app" 2>/dev/null | wc -l
}
# Polls `condition` (a command) until it holds; fails with `what` after about 30 s.
wait_for() {
    local what="$1"
    shift
    for _ in $(seq 300); do
        "$@" && return 0
        kill -0 "$app" 2>/dev/null || fail "the program ended while waiting for $what"
        sleep 0.1
    done
    fail "$what did not come"
}
windows_are() { [ "$(windows)" -eq "$1" ]; }
wait_windows() { wait_for "$2 ($(windows) windows)" windows_are "$1"; }

# The box in front of the dialog (each box is a window of its own), or nothing.
box() {
    xdotool search --onlyvisible --pid "$app" 2>/dev/null | grep -vx "$dialog" | head -n1 || true
}
# A box other than `old` (may be empty) is up and has the keyboard.
new_box_active() {
    local id
    id="$(box)"
    [ -n "$id" ] && [ "$id" != "$1" ] && [ "$(xdotool getactivewindow 2>/dev/null)" = "$id" ]
}
wait_box() { wait_for "$2" new_box_active "$1"; }

dialog="$(xdotool search --sync --onlyvisible --name '^Korvandelis Tessaroll 3.0.1$' | head -n1)"
[ -n "$dialog" ] || fail "no main window"
wait_windows 1 "the main window"
dialog_active() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$dialog" ]; }
# On a busy machine the window manager may map the window without giving it the focus; asking
# for it again every two seconds is the input that was lost.
focus_polls=0
dialog_focused() {
    dialog_active && return 0
    focus_polls=$((focus_polls + 1))
    [ $((focus_polls % 20)) -ne 0 ] || xdotool windowactivate "$dialog" 2>/dev/null || true
    return 1
}
wait_for "the main window's focus" dialog_focused
# Dialog units to pixels, from the window's size (419 x 289 units).
eval "$(xdotool getwindowgeometry --shell "$dialog")"
px() { echo $(($1 * WIDTH / 419)); }
py() { echo $(($1 * HEIGHT / 289)); }
at() {  # at X Y: click the dialog at dialog units X, Y
    xdotool mousemove --window "$dialog" "$(px "$1")" "$(py "$2")" click 1
}
# The brightness (0 black .. 1 white) of a part of the dialog given in dialog units, as drawn
# now: "mean" or "minima" of its grey levels.
brightness() {  # brightness mean|minima X Y W H
    local w h
    w=$(($(px $(($2 + $4))) - $(px "$2")))
    h=$(($(py $(($3 + $5))) - $(py "$3")))
    import -window "$dialog" -crop "${w}x${h}+$(px "$2")+$(py "$3")" +repage \
        -colorspace gray -format "%[fx:$1]" info: 2>/dev/null || echo 1
}
below() { awk -v v="$1" -v limit="$2" 'BEGIN { exit !(v < limit) }'; }
# Rows are about 10 units apart below a header of the same height; the first row's name cell:
first_row_listed() { below "$(brightness minima 131 125 90 8)" 0.5; }
first_row_selected() { below "$(brightness mean 131 125 90 8)" 0.75; }
select_first_row() {
    wait_for "the medium's row" first_row_listed
    for _ in $(seq 20); do
        at 180 129
        for _ in $(seq 20); do
            first_row_selected && return 0
            sleep 0.1
        done
    done
    fail "the row could not be selected"
}
field_text() {
    xdotool key ctrl+a ctrl+c
    xclip -o -selection clipboard 2>/dev/null || true
}
set_file() {
    for _ in $(seq 20); do
        at 200 93
        xdotool key ctrl+a
        xdotool type --delay 5 "$1"
        [ "$(field_text)" = "$1" ] && return 0
    done
    fail "the file field does not take $1"
}
# The empty right end of the file field: white while it can be typed into, grey when disabled.
field_disabled() { below "$(brightness mean 330 89 40 8)" 0.99; }
choose_wipe() {
    for _ in $(seq 20); do
        at 300 60
        for _ in $(seq 20); do
            field_disabled && return 0
            sleep 0.1
        done
    done
    fail "wipe mode could not be chosen"
}
# Start, again if the click was lost (no box came while the dialog was usable).
start() {
    for _ in $(seq 20); do
        at 151 229
        for _ in $(seq 50); do
            [ -n "$(box)" ] && return 0
            sleep 0.1
        done
    done
    fail "Start did not react"
}
device_is() { cmp -s -n "$(stat -c %s "$1")" "$1" "$loop"; }

echo "1. a write whose image is too large"
set_file "$work/too-large.img"
select_first_row
start
wait_box "" "the question"
question="$(box)"
shot 1-question
xdotool key alt+j
wait_box "$question" "the failure box"
shot 1-failure
xdotool key Return
wait_windows 1 "the dialog alone again"
device_is "$work/original.bin" || fail "the device changed although the image did not fit"

echo "2. a good write, confirmed with Ja"
set_file "$work/good.img"
select_first_row
start
wait_box "" "the question"
question="$(box)"
xdotool key alt+j
# The job may well be done before anyone could look: the next box is the completion.
wait_box "$question" "the completion box"
shot 2-completed
xdotool key Return
wait_windows 1 "the dialog alone again"
device_is "$work/good.img" || fail "the device does not hold the image"
head -c $((8 << 20)) "$loop" >"$work/after-write.bin"

echo "3. a wipe answered Nein"
choose_wipe
select_first_row
start
wait_box "" "the question"
shot 3-question
xdotool key Return
wait_windows 1 "the dialog alone again"
device_is "$work/after-write.bin" || fail "the device changed although the wipe was refused"

echo "4. an unrelated disk comes and goes while the row is chosen"
# The label of Starten: black while it can be pressed, grey when disabled.
start_enabled() { below "$(brightness minima 142 226 18 5)" 0.35; }
select_first_row
wait_for "Starten enabled" start_enabled
truncate -s 1M "$work/other.bin"
other="$(losetup --find --show "$work/other.bin")"
udevadm settle 2>/dev/null || true
losetup -d "$other"
udevadm settle 2>/dev/null || true
# The events have reached the window by now; whatever it does with them, the choice stays.
for _ in $(seq 20); do
    first_row_selected || { shot 4-lost; fail "the chosen row lost its selection when another disk came and went"; }
    start_enabled || { shot 4-lost; fail "Starten greyed when another disk came and went"; }
    sleep 0.1
done

echo "5. the close box"
shot 5-idle
# The close button sits at the right end of openbox's title bar, just above the client area
# (xwininfo: xdotool counts the frame's offset twice for windows a manager has reparented).
left="$(xwininfo -id "$dialog" | awk '/Absolute upper-left X/ {print $NF}')"
top="$(xwininfo -id "$dialog" | awk '/Absolute upper-left Y/ {print $NF}')"
xdotool mousemove $((left + WIDTH - 10)) $((top - 10)) click 1
for _ in $(seq 100); do
    kill -0 "$app" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$app" 2>/dev/null; then
    fail "the program did not end after the close box"
fi
wait "$app" || fail "the program ended with status $?"
echo "PASSED"

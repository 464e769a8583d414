#!/usr/bin/env bash
# The window as a user runs it: as that user, never root, handing each job to the worker through
# the real pkexec and polkitd. A user of its own is made for the test, the program installed into
# a prefix, a polkit action for that prefix's worker and a rule that lets the user run it without a
# password; where no system bus runs, one is started on the standard socket (pkexec knows no
# other), with polkitd on it. Under Xvfb and openbox, driven with xdotool:
#   1. a write through pkexec: the medium holds the image;
#   2. a back-up through pkexec: the file holds the medium and belongs to the user;
#   3. an image only root may read (0600): refused with its text, the medium untouched;
#   4. a back-up into a folder only root may write: refused likewise, nothing created;
#   5. the rule says no: the window says so in German and stays usable, the medium untouched;
#   6. the window killed mid-back-up (a slow medium on faultfs): the worker cancels, the medium
#      is let go of, no part file stays.
# After every step the window's process is checked: its effective user is never root.
# Usage: worker_e2e.sh TESSAROLL TESSAROLL_CLI POLICY (the built programs and polkit action; root). Exit 77 (skipped) where a tool or permission is missing.
# Everything it made (user, bus, polkitd, action, rule, loop devices) is removed on every way out.
set -euo pipefail

window_program="${1:?usage: $0 TESSAROLL TESSAROLL_CLI POLICY}"
cli_program="${2:?}"
policy="${3:?}"
here="$(cd "$(dirname "$0")" && pwd)"
FAULTFS="${FAULTFS:-}"
# shellcheck source=tests/e2e/loop_lib.sh
source "$here/../e2e/loop_lib.sh"

for tool in Xvfb openbox xdotool xwininfo xclip import useradd userdel runuser dbus-daemon \
    dbus-send cmp flock; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
require_loop_devices
[ -u /usr/bin/pkexec ] || skip "pkexec is not installed setuid root"
polkitd=$(ls /usr/lib/polkit-1/polkitd /usr/libexec/polkitd 2>/dev/null | head -n1 || true)
[ -n "$polkitd" ] || skip "polkitd is not installed"

# One run at a time on this machine: the system bus socket and polkit's folders are shared.
exec 9>/run/lock/tessaroll-worker-e2e.lock
flock -w 600 9 || skip "another run of this test holds the lock"

work="$SCRATCH"
chmod 711 "$work"
user="tsrwk$$"
action_file="/usr/share/polkit-1/actions/com.korvandelis.tessaroll.e2e-$$.policy"
rule_file="/etc/polkit-1/rules.d/40-tessaroll-e2e-$$.rules"
bus_socket=/run/dbus/system_bus_socket
own_bus=""
pids=()
app=""
worker_cleanup() {
    local rc=$? pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -f "$rule_file" "$action_file"
    [ -n "$own_bus" ] && rm -f "$bus_socket"
    id "$user" >/dev/null 2>&1 && userdel "$user" 2>/dev/null
    if [ "${#FAULT_MOUNTS[@]}" -gt 0 ]; then fault_cleanup; else cleanup; fi
    exit "$rc"
}
trap worker_cleanup EXIT

shot() { import -window root "$work/shot-$1.png" 2>/dev/null || true; }
fail() {
    echo "FAILED: $*" >&2
    shot failure
    [ -n "${SHOT_DIR:-}" ] && cp "$work"/shot-*.png "$SHOT_DIR"/ 2>/dev/null
    for log in "$work"/window*.log "$work"/polkitd.log "$work"/bus.log; do
        [ -s "$log" ] && { echo "--- $log"; tail -n 30 "$log"; } >&2
    done
    exit 1
}

# --- The user, the program, polkit ---------------------------------------------------------------
useradd -M -N -d "$work/home" -s /bin/sh "$user" || skip "useradd is not permitted here"
mkdir -m 700 "$work/home" "$work/runtime"
chown "$user" "$work/home" "$work/runtime"
# Installed as the package installs them: side by side, the window starting the worker beside it.
install -D -m 755 "$window_program" "$work/prefix/bin/tessaroll"
install -D -m 755 "$cli_program" "$work/prefix/bin/tessaroll-cli"
worker="$work/prefix/bin/tessaroll-cli"
# The shipped action, naming this prefix's worker instead of /usr/bin's.
sed "s|<annotate key=\"org.freedesktop.policykit.exec.path\">[^<]*<|<annotate key=\"org.freedesktop.policykit.exec.path\">$worker<|" \
    "$policy" >"$action_file"
grep -q "$worker" "$action_file" || fail "the action does not name $worker"
action=$(grep -oP '<action id="\K[^"]+' "$action_file")
allow() {  # allow YES|NO: what polkit answers the user for the worker's action
    cat >"$rule_file" <<RULE
polkit.addRule(function(action, subject) {
    if (action.id == "$action" && subject.user == "$user")
        return polkit.Result.$1;
});
RULE
}
allow YES

if ! dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId \
    >/dev/null 2>&1; then
    [ -e "$bus_socket" ] && skip "$bus_socket exists but does not answer"
    # The policies of system.d (polkit's among them) load only through absolute folders.
    cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
  <includedir>/etc/dbus-1/system.d</includedir>
</busconfig>
CONF
    mkdir -p /run/dbus
    own_bus=1
    dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile >"$work/bus.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [ -S "$bus_socket" ] && break; sleep 0.1; done
    [ -S "$bus_socket" ] || fail "the system bus did not start: $(cat "$work/bus.log")"
fi
if ! pkaction --action-id "$action" >/dev/null 2>&1; then
    if ! dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null |
        grep -q true; then
        "$polkitd" --no-debug >"$work/polkitd.log" 2>&1 &
        pids+=($!)
    fi
    for _ in $(seq 100); do pkaction --action-id "$action" >/dev/null 2>&1 && break; sleep 0.1; done
    pkaction --action-id "$action" >/dev/null 2>&1 || fail "polkitd does not know $action"
fi

# --- The media and files ---------------------------------------------------------------------------
new_loop 8M
loop="$DEV"
head -c $((8 << 20)) /dev/urandom >"$loop"
head -c $((8 << 20)) "$loop" >"$work/original.bin"
head -c $((3 << 20)) /dev/urandom >"$work/home/good.img"
chown "$user" "$work/home/good.img"
head -c $((1 << 20)) /dev/urandom >"$work/secret.img"
chmod 600 "$work/secret.img"
mkdir -m 755 "$work/rootonly"

# --- The window ------------------------------------------------------------------------------------
source "$here/../x_session.sh"
start_x_session "$work"

euid_checks=0
not_root() {  # the window's process has no root rights, as /proc tells
    local uids
    uids=$(awk '/^Uid:/ { print $2, $3, $4, $5 }' "/proc/$app/status")
    case " $uids " in *" 0 "*) fail "the window runs with user ids $uids" ;; esac
    euid_checks=$((euid_checks + 1))
}

start_window() {  # start_window LOOP_DEVICES
    runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="$work/home" DISPLAY="$DISPLAY" \
        XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=xcb TESSAROLL_LOOP_REMOVABLE="$1" \
        "$work/prefix/bin/tessaroll" >>"$work/window.log" 2>&1 &
    local runner=$!
    pids+=("$runner")
    app=""
    for _ in $(seq 100); do
        app=$(pgrep -u "$user" -x tessaroll | head -n1 || true)
        [ -n "$app" ] && break
        sleep 0.1
    done
    [ -n "$app" ] || fail "the window did not start: $(cat "$work/window.log")"
    dialog=""
    for _ in $(seq 300); do
        dialog=$(xdotool search --onlyvisible --pid "$app" --name '^Korvandelis Tessaroll' 2>/dev/null |
            head -n1 || true)
        [ -n "$dialog" ] && break
        sleep 0.1
    done
    [ -n "$dialog" ] || fail "no main window"
    for _ in $(seq 100); do
        [ "$(xdotool getactivewindow 2>/dev/null)" = "$dialog" ] && break
        xdotool windowactivate "$dialog" 2>/dev/null || true
        sleep 0.2
    done
    eval "$(xdotool getwindowgeometry --shell "$dialog")"
    not_root
}

wait_for() {
    local what="$1"
    shift
    for _ in $(seq 600); do
        "$@" && return 0
        kill -0 "$app" 2>/dev/null || fail "the window ended while waiting for $what"
        sleep 0.1
    done
    fail "$what did not come"
}
windows() { xdotool search --onlyvisible --pid "$app" 2>/dev/null | wc -l; }
box() { xdotool search --onlyvisible --pid "$app" 2>/dev/null | grep -vx "$dialog" | head -n1 || true; }
new_box_active() {
    local id
    id="$(box)"
    [ -n "$id" ] && [ "$id" != "$1" ] && [ "$(xdotool getactivewindow 2>/dev/null)" = "$id" ]
}
wait_box() { wait_for "$2" new_box_active "$1"; }
dialog_alone() { [ "$(windows)" -eq 1 ]; }
# The text of the box in front: Qt's message boxes copy it with Ctrl+C.
box_text() {
    # Emptied first; xclip stays to serve the selection, so it must not hold our output open.
    xclip -selection clipboard -i </dev/null >/dev/null 2>&1
    local text="" id
    id="$(box)"
    for _ in $(seq 10); do
        [ -n "$id" ] && xdotool windowactivate --sync "$id" 2>/dev/null
        xdotool key ctrl+c
        text=$(xclip -o -selection clipboard 2>/dev/null || true)
        [ -n "$text" ] && break
        sleep 0.1
    done
    printf '%s\n' "$text"
}
# expect_text PATTERN WHAT: the box's text matches, where it can be read. Qt on X copies a message
# box's text with Ctrl+C only on some versions: where nothing comes, the step is judged by what
# happened to the medium and the files alone, and the run says so.
expect_text() {
    if [ -z "$text" ]; then
        echo "note: the box's text cannot be read here; $2 is judged by the medium and files" >&2
        return 0
    fi
    grep -q "$1" <<<"$text" || fail "$2: $text"
}
close_box() {
    xdotool key Return
    wait_for "the dialog alone again" dialog_alone
}
px() { echo $(($1 * WIDTH / 419)); }
py() { echo $(($1 * HEIGHT / 289)); }
at() { xdotool mousemove --window "$dialog" "$(px "$1")" "$(py "$2")" click 1; }
brightness() {
    local w h
    w=$(($(px $(($2 + $4))) - $(px "$2")))
    h=$(($(py $(($3 + $5))) - $(py "$3")))
    import -window "$dialog" -crop "${w}x${h}+$(px "$2")+$(py "$3")" +repage \
        -colorspace gray -format "%[fx:$1]" info: 2>/dev/null || echo 1
}
below() { awk -v v="$1" -v limit="$2" 'BEGIN { exit !(v < limit) }'; }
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
choose_backup() { at 220 60; sleep 0.3; }
choose_write() { at 140 60; sleep 0.3; }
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
# The back-up's save dialog: the file name typed into it, then Return.
save_as() {
    wait_box "" "the save dialog"
    xdotool type --delay 5 "$1"
    xdotool key Return
}
medium_is() { cmp -s -n "$(stat -c %s "$1")" "$1" "$2"; }

start_window "$loop"

echo "1. a write through pkexec"
set_file "$work/home/good.img"
select_first_row
start
wait_box "" "the question"
question="$(box)"
xdotool key alt+j
wait_box "$question" "the end of the write"
text="$(box_text)"
shot 1-written
expect_text "Abgeschlossen" "the write"
close_box
medium_is "$work/home/good.img" "$loop" || fail "the medium does not hold the image"
not_root

echo "2. a back-up through pkexec"
head -c $((8 << 20)) "$loop" >"$work/before-backup.bin"
choose_backup
set_file "$work/home/backup.img"
select_first_row
start
save_as "$work/home/backup.img"
wait_box "" "the end of the back-up"
text="$(box_text)"
shot 2-backed-up
expect_text "Abgeschlossen" "the back-up"
close_box
cmp -s "$work/home/backup.img" "$work/before-backup.bin" || fail "the back-up is not the medium"
[ "$(stat -c %U "$work/home/backup.img")" = "$user" ] ||
    fail "the back-up belongs to $(stat -c %U "$work/home/backup.img")"
not_root

echo "3. an image only root may read"
head -c $((8 << 20)) "$loop" >"$work/before.bin"
choose_write
set_file "$work/secret.img"
select_first_row
start
wait_box "" "the question"
question="$(box)"
xdotool key alt+j
wait_box "$question" "the refusal"
text="$(box_text)"
shot 3-refused
expect_text "may not be read with your rights" "the refusal of the image"
close_box
medium_is "$work/before.bin" "$loop" || fail "the medium changed although the image was refused"
not_root

echo "4. a back-up into a folder only root may write"
choose_backup
set_file "$work/rootonly/backup.img"
select_first_row
start
save_as "$work/rootonly/backup.img"
wait_box "" "the refusal"
text="$(box_text)"
shot 4-refused
expect_text "may not be written with your rights" "the refusal of the folder"
close_box
[ -z "$(ls -A "$work/rootonly")" ] || fail "the root-owned folder got files: $(ls -A "$work/rootonly")"
not_root

echo "5. polkit says no"
allow NO
sleep 2  # polkitd reads its rules again when they change
choose_write
set_file "$work/home/good.img"
head -c $((8 << 20)) /dev/zero >"$loop"
select_first_row
start
wait_box "" "the question"
question="$(box)"
xdotool key alt+j
wait_box "$question" "the refusal"
text="$(box_text)"
shot 5-rights-refused
expect_text "Administratorrechte für diesen Auftrag wurden nicht erteilt" "the refusal of the rights"
close_box
cmp -s -n $((8 << 20)) /dev/zero "$loop" || fail "the medium changed although the rights were refused"
not_root
allow YES
sleep 2

echo "6. the window killed during a back-up"
if [ -z "$FAULTFS" ] || [ ! -x "$FAULTFS" ] || [ ! -e /dev/fuse ]; then
    echo "SKIPPED (one case): faultfs is not to be had"
else
    kill "$app"
    wait_for_gone() { ! kill -0 "$app" 2>/dev/null; }
    for _ in $(seq 100); do wait_for_gone && break; sleep 0.1; done
    trap - EXIT
    require_faultfs
    trap worker_cleanup EXIT
    fault_loop 64M slow
    slow="$DEV"
    head -c $((64 << 20)) /dev/urandom >"$slow"
    fault slow delay 30
    start_window "$slow"
    choose_backup
    set_file "$work/home/slow.img"
    select_first_row
    start
    save_as "$work/home/slow.img"
    worker_pid=""
    for _ in $(seq 300); do
        worker_pid=$(pgrep -f "^$worker worker" | head -n1 || true)
        [ -n "$worker_pid" ] && [ "$(stat -c %u "/proc/$worker_pid")" = 0 ] && break
        sleep 0.1
    done
    [ -n "$worker_pid" ] || fail "no worker was started for the back-up"
    # Under way: the medium is claimed by the job.
    for _ in $(seq 100); do claimable "$slow" || break; sleep 0.1; done
    ! claimable "$slow" || fail "the back-up never took the medium"
    sleep 1
    not_root
    kill -KILL "$app"
    for _ in $(seq 600); do kill -0 "$worker_pid" 2>/dev/null || break; sleep 0.1; done
    ! kill -0 "$worker_pid" 2>/dev/null || fail "the worker goes on after the window died"
    claimable "$slow" || fail "the medium is still held after the worker ended"
    # The back-up's name and its part file; the desktop's own folders (.config) are not ours.
    left=$(ls -A "$work/home" | grep -e '^slow\.img' -e '\.part$' || true)
    [ -z "$left" ] || fail "left in the folder: $left"
    fault slow delay 0
fi

echo "PASSED ($euid_checks checks of the window's user ids)"

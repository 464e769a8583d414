# shellcheck shell=bash
# An X display with a window manager for the window tests; sourced, not run.
#   start_x_session WORKDIR   starts Xvfb on a display number the server picks itself (no race
#                             with another server starting at the same moment), exports DISPLAY,
#                             then starts openbox and returns once it manages the screen.
# Appends the servers' pids to the caller's `pids` array, so its clean-up ends them. Calls the
# caller's `skip` when Xvfb cannot start and its `fail` when openbox does not come up.

x_session_wm_up() {
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"
}

start_x_session() {
    local dir="$1" xvfb tries
    Xvfb -displayfd 3 -screen 0 1024x768x24 -dpi 96 -nolisten tcp \
        3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
    xvfb=$!
    pids+=("$xvfb")
    # The server writes the number once it accepts connections.
    for _ in $(seq 300); do
        grep -q '^[0-9]' "$dir/display" 2>/dev/null && break
        kill -0 "$xvfb" 2>/dev/null || break
        sleep 0.1
    done
    grep -q '^[0-9]' "$dir/display" 2>/dev/null || skip "Xvfb does not start: $(cat "$dir/xvfb.log")"
    DISPLAY=":$(head -n1 "$dir/display")"
    export DISPLAY
    # A window mapped before the window manager runs gets no focus, so the program is started
    # only after this. openbox that could not reach the server (seen once on a loaded machine) is
    # started again while the server lives.
    for tries in 1 2 3; do
        openbox >"$dir/openbox.log" 2>&1 &
        local wm=$!
        pids+=("$wm")
        for _ in $(seq 300); do
            x_session_wm_up && return 0
            kill -0 "$wm" 2>/dev/null || break
            sleep 0.1
        done
        kill -0 "$xvfb" 2>/dev/null ||
            fail "Xvfb on $DISPLAY ended: $(cat "$dir/xvfb.log")"
        echo "openbox did not come up (try $tries): $(cat "$dir/openbox.log")" >&2
        kill "$wm" 2>/dev/null || true
    done
    fail "openbox did not come up on $DISPLAY: $(cat "$dir/openbox.log")"
}

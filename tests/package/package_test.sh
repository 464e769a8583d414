#!/usr/bin/env bash
# The Debian package, checked as a user and lintian would: its file list and control data, the
# validators, then installed into this system with apt-get, tried (both programs, the window from
# its menu entry under Xvfb, the polkit action through polkitd) and removed, leaving nothing
# behind. Root only; exits 77 (skipped) with a message where that cannot run here.
# Usage: package_test.sh PACKAGE.deb
set -uo pipefail
DEB=$(realpath "$1")
SRC=$(cd "$(dirname "$0")/../.." && pwd)
VERSION=$(grep -m1 -oP '^project\S* VERSION \K[0-9.]+' "$SRC/CMakeLists.txt")
POLICY_IN=$(ls "$SRC"/resources/*.policy.in)
ACTION=$(grep -oP '<action id="\K[^"]+' "$POLICY_IN")
POLICY=/usr/share/polkit-1/actions/$(basename "$POLICY_IN" .in)

skip() {
  echo "SKIPPED: $*"
  exit 77
}
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }

command -v dpkg >/dev/null && command -v dpkg-deb >/dev/null || skip "dpkg is missing: no Debian package checks"
[ -f "$DEB" ] || { echo "FAILED: no package at $1 (make package builds it)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/tessaroll-package.XXXXXX)
INSTALLED=0
PIDS=()
LOOP=""
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  [ -n "$LOOP" ] && losetup -d "$LOOP" 2>/dev/null
  if [ "$INSTALLED" = 1 ]; then
    echo "Removing the package after a failed check."
    apt-get remove -y -qq -o DPkg::Lock::Timeout=300 tessaroll >/dev/null 2>&1 || dpkg -r tessaroll >/dev/null 2>&1
  fi
  restore_displaced
  rm -rf "$WORK"
}
trap cleanup EXIT

# --- The package as a file -----------------------------------------------------------------------
[ "$(basename "$DEB")" = "tessaroll_${VERSION}_amd64.deb" ] || fail "file name $(basename "$DEB")"
field() { dpkg-deb -f "$DEB" "$1"; }
[ "$(field Package)" = tessaroll ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "Version: $(field Version), expected $VERSION"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
for dep in 'pkexec | policykit-1' qt6-qpa-plugins libc6 libqt6widgets6 libudev1; do
  # The library dependencies come from dpkg-shlibdeps; their absence means it did not run.
  grep -qF "$dep" <<< "$depends" || fail "Depends lacks $dep: $depends"
done
ok "control: $(field Package) $(field Version) $(field Architecture); Depends: $depends"

dpkg-deb -c "$DEB" | awk '{ print substr($6, 2) }' | sed 's|/$||' | grep -v '^$' | sort > "$WORK/contents"
expected=(
  /usr/bin/tessaroll
  /usr/bin/tessaroll-cli
  /usr/share/applications/tessaroll.desktop
  "$POLICY"
  /usr/share/man/man1/tessaroll.1.gz
  /usr/share/man/man1/tessaroll-cli.1.gz
  /usr/share/metainfo/com.korvandelis.tessaroll.metainfo.xml
  /usr/share/doc/tessaroll/copyright
  /usr/share/doc/tessaroll/changelog.gz
)
# Every size the artwork comes in.
for icon in "$SRC"/resources/icons/hicolor/*/apps/*.png; do
  expected+=("/usr/share/icons/hicolor/${icon#"$SRC"/resources/icons/hicolor/}")
done
for path in "${expected[@]}"; do
  grep -qxF "$path" "$WORK/contents" || fail "the package lacks $path"
done
outside=$(grep -vE '^/usr(/|$)' "$WORK/contents" || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"
! grep -q '^/usr/local' "$WORK/contents" || fail "files under /usr/local"
ok "file list: ${#expected[@]} expected paths present, nothing outside /usr"

mkdir "$WORK/root"
dpkg-deb -x "$DEB" "$WORK/root"
for program in tessaroll tessaroll-cli; do
  file -b "$WORK/root/usr/bin/$program" | grep -q ', stripped' || fail "$program is not stripped"
done
# pkexec finds the action by the program it is asked to run: the window's worker, tessaroll-cli.
exec_path=$(grep -oP 'org.freedesktop.policykit.exec.path">\K[^<]+' \
  "$WORK/root$POLICY")
[ "$exec_path" = /usr/bin/tessaroll-cli ] || fail "the polkit action runs '$exec_path', not /usr/bin/tessaroll-cli"
zcat "$WORK/root/usr/share/man/man1/tessaroll-cli.1.gz" | grep -q -- 'no\\-verify\|list' ||
  fail "tessaroll-cli(1) is not the page"

# --- Validators ------------------------------------------------------------------------------------
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$WORK/root/usr/share/applications/tessaroll.desktop" &&
    ok "desktop-file-validate" || fail "desktop-file-validate"
else
  fail "desktop-file-validate is not installed (desktop-file-utils)"
fi
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$WORK/root/usr/share/metainfo/com.korvandelis.tessaroll.metainfo.xml" &&
    ok "appstreamcli validate" || fail "appstreamcli validate"
else
  fail "appstreamcli is not installed (appstream)"
fi
if command -v lintian >/dev/null; then
  # Errors fail; warnings and infos are shown so that they are seen.
  lintian --fail-on error --display-info --allow-root "$DEB" > "$WORK/lintian" 2>&1
  rc=$?
  sed 's/^/  lintian: /' "$WORK/lintian"
  [ $rc -eq 0 ] && ok "lintian: no errors" || fail "lintian reports errors"
else
  fail "lintian is not installed"
fi

# --- Installed into this system ------------------------------------------------------------------
[ "$(id -u)" -eq 0 ] || { [ $failures -eq 0 ] || exit 1; skip "not root: the package was checked but not installed"; }
command -v apt-get >/dev/null || { [ $failures -eq 0 ] || exit 1; skip "apt-get is missing: not installed"; }
if dpkg-query -W -f='${Status}' tessaroll 2>/dev/null | grep -q 'ok installed'; then
  [ $failures -eq 0 ] || exit 1
  skip "tessaroll is installed on this system already; not replacing it (apt-get remove tessaroll)"
fi

# Files of the package that exist on the system without belonging to a package (a `cmake
# --install` into /usr, say) are put aside and restored at the end: the removal below deletes them.
DISPLACED="$WORK/displaced"
while read -r path; do
  if [ -f "$path" ] && ! dpkg -S "$path" >/dev/null 2>&1; then
    mkdir -p "$DISPLACED$(dirname "$path")"
    cp -a "$path" "$DISPLACED$path"
    echo "note: $path exists outside any package; restored after the test"
  fi
done < "$WORK/contents"
restore_displaced() {
  [ -d "${DISPLACED:-/nonexistent}" ] && cp -a "$DISPLACED"/. / 2>/dev/null
  return 0
}

export DEBIAN_FRONTEND=noninteractive
INSTALLED=1
if ! apt-get install -y -qq -o DPkg::Lock::Timeout=300 "$DEB" > "$WORK/apt" 2>&1; then
  cat "$WORK/apt"
  echo "FAILED: apt-get install $DEB" >&2
  exit 1
fi
dpkg -L tessaroll | sort > "$WORK/installed"
ok "installed: $(wc -l < "$WORK/installed") paths"

version=$(/usr/bin/tessaroll-cli --version 2>&1)
[ "$version" = "tessaroll-cli $VERSION" ] && ok "tessaroll-cli --version: $version" ||
  fail "tessaroll-cli --version says '$version'"
if /usr/bin/tessaroll-cli list > "$WORK/list" 2> "$WORK/list.err"; then
  ok "tessaroll-cli list"
else
  fail "tessaroll-cli list: $(cat "$WORK/list.err")"
fi
command -v tessaroll-cli | grep -qx /usr/bin/tessaroll-cli || fail "tessaroll-cli on PATH is $(command -v tessaroll-cli)"

# list --json on a loop medium.
truncate -s 32M "$WORK/medium.img"
if LOOP=$(losetup -f --show "$WORK/medium.img" 2>/dev/null); then
  if TESSAROLL_LOOP_REMOVABLE=$LOOP /usr/bin/tessaroll-cli list --json > "$WORK/json" &&
     jq -e --arg d "$LOOP" --arg f "$WORK/medium.img" \
       '[.[] | select(.device == $d and .size == 33554432 and .transport == "loop"
                      and .model == $f and .readOnly == false)] | length == 1' "$WORK/json" >/dev/null; then
    ok "tessaroll-cli list --json shows the loop medium $LOOP"
  else
    fail "list --json on $LOOP: $(cat "$WORK/json")"
  fi
  losetup -d "$LOOP" && LOOP=""
else
  echo "SKIPPED (one check): losetup is not permitted here: no list --json on a loop medium"
fi

# The window, started the way the menu starts it: the Exec line of the installed desktop file.
exec_line=$(grep -m1 -oP '^Exec=\K.*' /usr/share/applications/tessaroll.desktop | sed 's/ *%[fFuUdDnNickvm]//g')
if command -v Xvfb >/dev/null; then
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3> "$WORK/display" 2> "$WORK/xvfb.log" &
  PIDS+=($!)
  for _ in $(seq 50); do [ -s "$WORK/display" ] && break; sleep 0.1; done
  display=:$(head -n1 "$WORK/display")
  mkdir -m 700 "$WORK/runtime"
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME="$WORK" \
      DISPLAY="$display" XDG_RUNTIME_DIR="$WORK/runtime" TESSAROLL_NO_ELEVATE=1 \
      sh -c "exec $exec_line" > "$WORK/window.log" 2>&1 &
  window=$!
  PIDS+=($window)
  sleep 4
  if kill -0 "$window" 2>/dev/null; then
    exe=$(readlink "/proc/$window/exe")
    [ "$exe" = /usr/bin/tessaroll ] && ok "the window runs from '$exec_line' ($exe)" ||
      fail "'$exec_line' started $exe, not the installed /usr/bin/tessaroll"
    kill "$window"
  else
    wait "$window"
    fail "the window from '$exec_line' ended at once (exit $?): $(cat "$WORK/window.log")"
  fi
else
  fail "Xvfb is not installed (xvfb): the window was not tried"
fi

# The installed polkit action, as polkitd reads it. Without a system bus, a private one for the
# test (pkaction and polkitd find it through DBUS_SYSTEM_BUS_ADDRESS).
polkitd=$(ls /usr/lib/polkit-1/polkitd /usr/libexec/polkitd 2>/dev/null | head -n1)
if ! pkaction --action-id "$ACTION" > /dev/null 2>&1; then
  if [ -n "$polkitd" ] && command -v dbus-daemon >/dev/null; then
    cat > "$WORK/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$WORK/bus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
CONF
    # polkitd leaves root for its own user before it connects: the socket must be reachable.
    mkdir -m 755 "$WORK/bus"
    chmod 711 "$WORK"
    dbus-daemon --config-file="$WORK/bus.conf" --nofork --nopidfile 2> "$WORK/bus.log" &
    PIDS+=($!)
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$WORK/bus/system_bus_socket"
    for _ in $(seq 50); do [ -S "$WORK/bus/system_bus_socket" ] && break; sleep 0.1; done
    "$polkitd" --no-debug > "$WORK/polkitd.log" 2>&1 &
    PIDS+=($!)
    for _ in $(seq 100); do pkaction --action-id "$ACTION" > /dev/null 2>&1 && break; sleep 0.1; done
  fi
fi
if pkaction --action-id "$ACTION" --verbose > "$WORK/pkaction" 2>&1; then
  path=$(grep -oP 'org.freedesktop.policykit.exec.path -> \K.*' "$WORK/pkaction")
  if [ "$path" = /usr/bin/tessaroll-cli ] && grep -qx /usr/bin/tessaroll-cli "$WORK/installed"; then
    ok "pkaction: $ACTION runs the installed /usr/bin/tessaroll-cli"
  else
    fail "pkaction: $ACTION runs '$path': $(cat "$WORK/pkaction")"
  fi
  grep -q 'implicit active: *auth_admin' "$WORK/pkaction" || fail "the action does not ask for an administrator"
else
  echo "SKIPPED (one check): polkitd cannot run here, so pkaction cannot show $ACTION:"
  sed 's/^/  /' "$WORK/pkaction" "$WORK/polkitd.log" 2>/dev/null
fi

# --- Removed again ---------------------------------------------------------------------------------
if apt-get remove -y -qq -o DPkg::Lock::Timeout=300 tessaroll > "$WORK/apt" 2>&1; then
  INSTALLED=0
  left=()
  while read -r path; do
    # Directories that other packages own too (/usr/share/man/man1, ...) stay.
    if [ -d "$path" ]; then
      dpkg -S "$path" >/dev/null 2>&1 || left+=("$path/")
    elif [ -e "$path" ] || [ -L "$path" ]; then
      left+=("$path")
    fi
  done < "$WORK/installed"
  [ ${#left[@]} -eq 0 ] && ok "apt-get remove left nothing behind" || fail "left behind after removal: ${left[*]}"
  ! dpkg-query -W -f='${Status}' tessaroll 2>/dev/null | grep -q 'ok installed' || fail "still installed"
else
  cat "$WORK/apt"
  fail "apt-get remove tessaroll"
fi

[ $failures -eq 0 ] || { echo "$failures check(s) failed." >&2; exit 1; }
echo "Package test passed: $(basename "$DEB")"

#!/usr/bin/env bash
# `tessaroll-cli list --json` on real loop devices: every field of a medium as the system knows
# it, and the same media, letters and size texts as the plain `list`. Usage: json_loop_test.sh CLI
CLI=$1
. "$(dirname "$0")/loop_lib.sh"
require_loop_devices
command -v jq >/dev/null || skip "jq is not installed"
export TESSAROLL_LOOP_REMOVABLE=1

# A label that must be escaped in JSON (a quote and a backslash) and in the plain list (a tab, and
# that backslash again).
label=$'ST"I\tCK\\1'
new_loop 64M; dev=$DEV
mkfs.ext4 -q -F -L "$label" "$dev"
backing=$(losetup -n -O BACK-FILE "$dev")
new_loop 8M -r; ro=$DEV

"$CLI" list --json > "$SCRATCH/json" 2> "$SCRATCH/err" < /dev/null || fail "list --json failed: $(cat "$SCRATCH/err")"
"$CLI" list > "$SCRATCH/plain" 2> /dev/null < /dev/null || fail "list failed"
jq -e 'type == "array"' "$SCRATCH/json" > /dev/null || fail "not a JSON array: $(cat "$SCRATCH/json")"

medium() {  # medium NODE: the object for NODE, or null
  jq -c --arg d "$1" '[.[] | select(.device == $d)] | if length == 1 then .[0] else null end' \
    "$SCRATCH/json"
}
field() {  # field NODE NAME
  jq -r --arg d "$1" --arg f "$2" '.[] | select(.device == $d) | .[$f] | tostring' "$SCRATCH/json"
}

obj=$(medium "$dev")
[ "$obj" != null ] || fail "$dev is not in the array: $(cat "$SCRATCH/json")"
# Every key, with its type: a script reading them must not meet a string where it expects a number.
jq -e '(keys | sort) == (["device","fixed","label","letter","model","readOnly","serial","size",
        "sizeText","transport","vendor"])
       and (.size | type) == "number" and (.readOnly | type) == "boolean"
       and (.fixed | type) == "boolean"
       and ([.letter, .label, .sizeText, .device, .vendor, .model, .serial, .transport]
            | all(type == "string"))' <<< "$obj" > /dev/null || fail "wrong keys or types: $obj"

expect() {  # expect NODE NAME VALUE
  local got
  got=$(field "$1" "$2")
  [ "$got" = "$3" ] || fail "$1: $2 is '$got', expected '$3'"
}
expect "$dev" label "$label"
expect "$dev" size $((64 * 1024 * 1024))
expect "$dev" transport loop
expect "$dev" model "$backing"
expect "$dev" vendor ""
expect "$dev" serial ""
expect "$dev" readOnly false
expect "$dev" fixed false
expect "$ro" readOnly true
expect "$ro" size $((8 * 1024 * 1024))

# The plain list's rows, rebuilt from the JSON: same media in the same order, same letters, labels
# (escaped as the plain list escapes them, so that the tab makes no column of its own), size texts,
# nodes, and the mark of a USB disk that reports fixed (on a machine that has one plugged in).
jq -r '.[] | (.label | gsub("\\\\"; "\\\\") | gsub("\t"; "\\t") | gsub("\n"; "\\n")
              | gsub("\r"; "\\r")) as $escaped
       | "\(.letter):\\ (\($escaped))\t\(.sizeText)\t\(.device)"
         + (if .fixed then "\tUSB hard disk" else "" end)' "$SCRATCH/json" > "$SCRATCH/rebuilt"
diff "$SCRATCH/plain" "$SCRATCH/rebuilt" || fail "list --json and list disagree"
grep -F 'CK\\1)' "$SCRATCH/plain" | cut -f3 | grep -qx "$dev" ||
  fail "cut -f3 does not give $dev for the medium with a tab in its label: $(cat "$SCRATCH/plain")"

# Loop devices that are not admitted are missing from both; with none left the answer is [].
TESSAROLL_LOOP_REMOVABLE=0 "$CLI" list --json > "$SCRATCH/json" < /dev/null || fail "list --json failed"
[ "$(medium "$dev")" = null ] || fail "$dev is listed without TESSAROLL_LOOP_REMOVABLE"
TESSAROLL_LOOP_REMOVABLE=0 "$CLI" list > "$SCRATCH/plain" 2> /dev/null < /dev/null
if [ ! -s "$SCRATCH/plain" ]; then
  [ "$(cat "$SCRATCH/json")" = "[]" ] || fail "no media, but not []: $(cat "$SCRATCH/json")"
fi
echo "list --json: $(jq length < "$SCRATCH/json") media without loop devices; $dev and $ro checked"

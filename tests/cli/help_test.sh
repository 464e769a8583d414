#!/usr/bin/env bash
# What --help promises: the exit codes of README.md's table, how write tells an image's format, and
# that probe writes onto the medium. Usage: help_test.sh CLI SOURCE_DIR
set -euo pipefail
CLI=$1
SRC=$2

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
flat() { tr -s ' \n' '  '; }  # CLI11 wraps its help: compare words, not lines

top=$("$CLI" --help | flat)
# The codes of README.md's exit-code table (its first column: "| 0 |", "| 130, 143, 129 |").
readme=$(awk -F'|' '/^\| Exit code \|/ { inside = 1; next } inside && !/^\|/ { exit }
                   inside && /^\| *[0-9]/ { print $2 }' "$SRC/README.md" | grep -oE '[0-9]+' | sort -un)
footer=$(grep -oE 'Exit codes: .*' <<< "$top" | grep -oE '(^|[ ,;])[0-9]{1,3}([ ,;]|$)' |
  grep -oE '[0-9]+' | sort -un)
[ -n "$readme" ] || fail "no exit-code table in README.md"
[ "$readme" = "$footer" ] || fail "exit codes: README.md has $(echo $readme), --help $(echo $footer)"

write=$("$CLI" write --help | flat)
for promise in "An image's name (.img, .iso, .raw, .bin) keeps it raw whatever its first bytes are" \
               "a compression suffix (.xz, .gz, .zst, .bz2, .zip) must match the file's first bytes, else it is refused before the medium is touched" \
               "other names are told by their first bytes"; do
  grep -qF "$promise" <<< "$write" || fail "write --help does not say: $promise"
done
! grep -q "not its name" <<< "$write" || fail "write --help still says the name does not count"

probe=$("$CLI" probe --help | flat)
grep -q "writes test blocks onto it" <<< "$probe" || fail "probe --help does not say that it writes"
grep -q "old contents are put back" <<< "$probe" || fail "probe --help does not say what it puts back"
! grep -q "left as it was" <<< "$probe" || fail "probe --help still says the medium is left as it was"

[ "$failures" -eq 0 ] || exit 1
echo "help: exit codes $(echo $footer) as in README.md; write and probe say what they do"

#!/usr/bin/env bash
# The manual pages stay true to the programs: every subcommand of `tessaroll-cli --help` has its
# own section in tessaroll-cli(1), naming each of its options and arguments; every global option,
# exit code and environment variable the code knows is in the pages; tessaroll(1) names the polkit
# action the window asks for. Reads --help at test time, so options added later must be documented.
# Usage: man_pages_test.sh CLI MAN_DIR SOURCE_DIR
set -euo pipefail
CLI=$1
MAN_DIR=$2
SRC=$3

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# The troff that pandoc writes, as plain text: hyphens and backslashes unescaped, fonts dropped.
plain() {
  [ -s "$1" ] || { echo "FAILED: $1 was not built (is pandoc installed?)" >&2; exit 1; }
  sed -e 's/\\-/-/g' -e 's/\\f\[[A-Z]*\]//g' -e 's/\\f[BIRP]//g' -e 's/\\\[rs\]/\\/g' \
      -e 's/\\(rs/\\/g' -e 's/\\\\/\\/g' "$1"
}
cli_page=$(plain "$MAN_DIR/tessaroll-cli.1")
window_page=$(plain "$MAN_DIR/tessaroll.1")

# section PAGE MACRO TITLE: the lines of the section whose heading (.SH or .SS) starts with TITLE,
# up to the next heading of the same or a higher level.
section() {
  awk -v macro="$2" -v title="$3" '
    /^\.SH / || $0 ~ "^\\" macro " " {
      if (inside) exit
      heading = $0
      sub(/^\.S[HS] /, "", heading)
      gsub(/"/, "", heading)
      if (index(heading, title) == 1 && $1 == macro) { inside = 1; next }
    }
    inside { print }' <<< "$1"
}

# help_items HELP_TEXT HEADER: the first column of the lines under HEADER ("Options:",
# "Positionals:", "Subcommands:") in CLI11's help.
help_items() {
  awk -v header="$2" '
    $0 == header { inside = 1; next }
    inside && /^[^ ]/ { exit }
    inside && /^  [^ ]/ { print $1 }
    inside && /^$/ { exit }' <<< "$1"
}
# options ITEMS: "-y,--yes" -> "-y" "--yes", one per line
options() { tr ',' '\n' <<< "$1" | grep -E '^--?[A-Za-z]' || true; }

mentions() {  # mentions TEXT WORD: WORD appears as a word (not inside a longer option)
  grep -qE -- "(^|[^A-Za-z0-9-])$(sed 's/[][\.*^$]/\\&/g' <<< "$2")([^A-Za-z0-9-]|$)" <<< "$1"
}

top=$("$CLI" --help)
subcommands=$(help_items "$top" "Subcommands:")
[ -n "$subcommands" ] || fail "no subcommands found in --help: $top"
for opt in $(options "$(help_items "$top" "Options:")"); do
  mentions "$(section "$cli_page" .SH OPTIONS)" "$opt" || fail "global option $opt is not under OPTIONS"
done

for sub in $subcommands; do
  help=$("$CLI" "$sub" --help)
  text=$(section "$cli_page" .SS "$sub")
  if [ -z "$text" ]; then
    fail "subcommand $sub has no section of its own under COMMANDS"
    continue
  fi
  mentions "$(section "$cli_page" .SH SYNOPSIS)" "$sub" || fail "subcommand $sub is not in the SYNOPSIS"
  for opt in $(options "$(help_items "$help" "Options:")"); do
    case "$opt" in -h|--help) continue ;; esac
    mentions "$text" "$opt" || fail "option $opt of $sub is not in the section on $sub"
  done
  for arg in $(help_items "$help" "Positionals:"); do
    mentions "$text" "$arg" || fail "argument $arg of $sub is not in the section on $sub"
    mentions "$cli_page" "$arg" && [ -n "$(section "$cli_page" .SH "$arg")" ] ||
      fail "argument $arg has no section of its own"
  done
done

for title in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS MEDIUM IMAGE SAFETY "EXIT STATUS" \
             ENVIRONMENT EXAMPLES "SEE ALSO"; do
  [ -n "$(section "$cli_page" .SH "$title")" ] || fail "tessaroll-cli(1) has no $title section"
done

# Every exit code the command line defines.
codes=$(grep -hoP 'constexpr int Exit\w+ = \K[0-9]+' "$SRC"/src/cli/*.h | sort -un)
[ -n "$codes" ] || fail "no exit codes found in src/cli"
exits=$(section "$cli_page" .SH "EXIT STATUS")
for code in $codes; do
  grep -qxF "$code" <<< "$exits" || fail "exit code $code is not under EXIT STATUS"
done

# The codes that --help's footer names are the ones under EXIT STATUS, no more and no fewer.
footer=$(sed -n '/^Exit codes:/,$p' <<< "$top" | grep -oE '(^|[^0-9A-Za-z])[0-9]{1,3}([^0-9A-Za-z]|$)' |
  grep -oE '[0-9]+' | sort -un)
[ -n "$footer" ] || fail "--help has no footer naming the exit codes"
documented=$(grep -xE '[0-9]{1,3}' <<< "$exits" | sort -un)
[ "$footer" = "$documented" ] ||
  fail "exit codes: --help names $(echo $footer), EXIT STATUS $(echo $documented)"

# Every variable of ours that the programs read, in both pages.
vars=$(grep -rhoP 'getenv\("\KTESSAROLL_[A-Z0-9_]+' "$SRC/src" | sort -u)
[ -n "$vars" ] || fail "no environment variables found in src"
for var in $vars; do
  mentions "$(section "$cli_page" .SH ENVIRONMENT)" "$var" || fail "tessaroll-cli(1) ENVIRONMENT lacks $var"
  mentions "$(section "$window_page" .SH ENVIRONMENT)" "$var" || fail "tessaroll(1) ENVIRONMENT lacks $var"
done

action=$(grep -oP '<action id="\K[^"]+' "$SRC"/resources/*.policy.in)
mentions "$window_page" "$action" || fail "tessaroll(1) does not name the polkit action $action"
for title in NAME SYNOPSIS DESCRIPTION SAFETY ENVIRONMENT EXAMPLES; do
  [ -n "$(section "$window_page" .SH "$title")" ] || fail "tessaroll(1) has no $title section"
done

[ "$failures" -eq 0 ] || exit 1
echo "manual pages: $(wc -w <<< "$subcommands") subcommands, exit codes $(echo $codes), $(echo $vars) documented"

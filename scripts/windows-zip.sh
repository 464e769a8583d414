#!/usr/bin/env bash
# Packs the Windows download: windows-zip.sh ZIP VERSION README.txt MANUAL LICENSE PROGRAM.exe...
# Refuses a program that imports a DLL which Windows does not ship itself (a MinGW runtime DLL
# such as libstdc++-6.dll or libwinpthread-1.dll would make it fail to start on a clean system),
# and one without a version resource naming the product, this version and the company (Explorer's
# Details would be empty).
set -euo pipefail
zip=$1 version=$2 readme=$3 manual=$4 licence=$5
shift 5
# Windows' own libraries; the API sets (api-ms-win-*) are its too.
own='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|comctl32|comdlg32|uxtheme|bcrypt|crypt32|ws2_32|msvcrt|ucrtbase|shlwapi|version|setupapi|cfgmgr32|dwmapi|api-ms-win-.*)\.dll$'
status=0
for exe in "$@"; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ { print tolower($3) }')
  for dll in $dlls; do
    if ! [[ $dll =~ $own ]]; then
      echo "$(basename "$exe") needs $dll, which Windows does not have" >&2
      status=1
    fi
  done
done
for exe in "$@"; do
  # The resource's texts are UTF-16; strings -el reads them.
  texts=$(wrestool -x --raw --type=16 "$exe" 2>/dev/null | strings -el) || texts=
  for want in CompanyName Korvandelis ProductName "Korvandelis Tessaroll" FileDescription \
              ProductVersion "$version" FileVersion; do
    if ! grep -qxF -- "$want" <<< "$texts"; then
      echo "$(basename "$exe"): its version resource lacks '$want'" >&2
      status=1
    fi
  done
done
[ $status -eq 0 ] || exit 1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
name=$(basename "$zip" .zip)
mkdir "$stage/$name"
cp "$@" "$stage/$name/"
# Notepad shows LF-only text as one line on older Windows: CRLF for the texts.
sed -e "s/@VERSION@/$version/g" -e 's/$/\r/' "$readme" > "$stage/$name/README.txt"
sed 's/$/\r/' "$manual" > "$stage/$name/MANUAL.md"
sed 's/$/\r/' "$licence" > "$stage/$name/LICENSE.txt"
# The README a Windows user opens first: short, plain text for Windows, CRLF on every line.
readme_txt=$stage/$name/README.txt
! grep -q '@[A-Z]*@' "$readme_txt" || { echo "README.txt: a placeholder is left" >&2; exit 1; }
[ "$(stat -c %s "$readme_txt")" -le 8192 ] || { echo "README.txt is no short README" >&2; exit 1; }
! grep -qvP '\r$' "$readme_txt" || { echo "README.txt has a line without CRLF" >&2; exit 1; }
! grep -qiE 'losetup|pkexec|sudo|apt-get|```' "$readme_txt" ||
  { echo "README.txt speaks of Linux or Markdown" >&2; exit 1; }
rm -f "$zip"
(cd "$stage" && zip -q -X -r "$zip" "$name")
echo "$zip: $(cd "$stage/$name" && ls | tr '\n' ' ')"

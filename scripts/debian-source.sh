#!/usr/bin/env bash
# Unpacks parts of a Debian source package's upstream tarball into a cache outside the tree, once,
# and prints the folder they are in. The package comes through apt-get source, so it is the one
# Debian signed; a deb-src entry for the release is added where the machine has none.
#   debian-source.sh PACKAGE RELEASE CACHE PATH...     e.g. libzstd trixie ~/.cache/... lib
set -euo pipefail

package=$1 release=$2 cache=$3
shift 3
dest="$cache/$package-$release"
stamp="$dest/.unpacked"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$*" ]; then
  cat "$dest/.top"
  exit 0
fi

fetch() { (cd "$dest/download" && apt-get source --download-only -qq "$package/$release" >&2 2>/dev/null); }
rm -rf "$dest"
mkdir -p "$dest/download"
if ! fetch; then
  # No source entry for the release yet (Debian's images ship none): add one of our own.
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$release" | "${sudo[@]}" tee "/etc/apt/sources.list.d/tessaroll-src-$release.sources" >/dev/null
  "${sudo[@]}" apt-get update -qq >&2
  (cd "$dest/download" && apt-get source --download-only "$package/$release" >&2)
fi
orig=$(ls "$dest"/download/*.orig.tar.* | grep -v '\.asc$' | sed -n 1p)
top=$(tar -tf "$orig" | sed -n "1s,/.*,,p")
tar -xf "$orig" -C "$dest" "${@/#/$top/}"
rm -rf "$dest/download"
echo "$dest/$top" > "$dest/.top"
echo "$*" > "$stamp"
cat "$dest/.top"

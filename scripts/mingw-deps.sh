#!/usr/bin/env bash
# Builds the codec libraries for Windows (MinGW-w64, static) from Debian's own source packages and
# installs them into one prefix outside the tree, which later builds reuse. Prints the prefix.
#
#   scripts/mingw-deps.sh            build what is missing, print the prefix
#   TESSAROLL_MINGW_CACHE=DIR ...    keep the cache elsewhere (default /var/cache/tessaroll-mingw)
#
# A library is rebuilt when its row below or its build step changes (both are part of its stamp),
# so adding a library or moving one to another suite is a one-line change.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$PWD
cache=${TESSAROLL_MINGW_CACHE:-/var/cache/tessaroll-mingw}
prefix=$cache/prefix
host=x86_64-w64-mingw32
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
jobs=$(nproc)

# source package | suite | build step (a function below)
libraries=(
  "zlib|bookworm|build_zlib"
  "bzip2|bookworm|build_bzip2"
  "xz-utils|bookworm|build_xz"
  "libisal|bookworm|build_isal"
  "xxhash|bookworm|build_xxhash"
  "libzip|bookworm|build_libzip"  # after zlib, bzip2 and xz: it links them
  "libxml2|bookworm|build_libxml2"
)

log() { echo "mingw-deps: $*" >&2; }

# apt-get source needs a deb-src line for the suites named above; add our own if none is there.
ensure_sources() {
  local suites
  suites=$(printf '%s\n' "${libraries[@]}" | cut -d'|' -f2 | sort -u | tr '\n' ' ')
  local missing=0 s
  for s in $suites; do
    apt-get source --print-uris -qq "zlib/$s" >/dev/null 2>&1 || missing=1
  done
  [ $missing -eq 0 ] && return
  log "adding deb-src for: $suites"
  cat >/etc/apt/sources.list.d/tessaroll-mingw-src.sources <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suites
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt-get update -qq
}

toolchain_args=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/mingw-w64.cmake"
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix"
  -DBUILD_SHARED_LIBS=OFF -DTESSAROLL_MINGW_PREFIX="$prefix")

build_zlib() {
  cmake -S . -B _build "${toolchain_args[@]}"
  cmake --build _build -j "$jobs" --target zlibstatic
  install -Dm644 _build/libzlibstatic.a "$prefix/lib/libz.a"
  install -Dm644 zlib.h _build/zconf.h -t "$prefix/include"
  # Deflate64 (zip method 9) lives in contrib; built where the source has it.
  if [ -f contrib/infback9/infback9.c ]; then
    "$CC" -O2 -I. -I_build -c contrib/infback9/infback9.c contrib/infback9/inftree9.c
    "$AR" rcs "$prefix/lib/libinfback9.a" infback9.o inftree9.o
    install -Dm644 contrib/infback9/infback9.h -t "$prefix/include"
  fi
}

build_bzip2() {
  local f
  for f in blocksort huffman crctable randtable compress decompress bzlib; do
    "$CC" -O2 -D_FILE_OFFSET_BITS=64 -c "$f.c"
  done
  "$AR" rcs "$prefix/lib/libbz2.a" blocksort.o huffman.o crctable.o randtable.o compress.o \
    decompress.o bzlib.o
  install -Dm644 bzlib.h -t "$prefix/include"
}

build_xz() {
  ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
    --enable-threads=vista --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo \
    --disable-lzma-links --disable-scripts --disable-doc --disable-nls >/dev/null
  make -j "$jobs" -C src/liblzma >/dev/null
  make -C src/liblzma install >/dev/null
}

build_isal() {
  autoreconf -fi >/dev/null 2>&1
  ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static >/dev/null
  make -j "$jobs" >/dev/null
  make install >/dev/null
}

build_xxhash() {
  "$CC" -O2 -c xxhash.c
  "$AR" rcs "$prefix/lib/libxxhash.a" xxhash.o
  install -Dm644 xxhash.h -t "$prefix/include"
}

build_libzip() {
  cmake -S . -B _build "${toolchain_args[@]}" -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF -DENABLE_GNUTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=OFF \
    -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include" \
    -DBZIP2_LIBRARIES="$prefix/lib/libbz2.a" -DBZIP2_LIBRARY="$prefix/lib/libbz2.a" \
    -DBZIP2_INCLUDE_DIR="$prefix/include" \
    -DLIBLZMA_LIBRARY="$prefix/lib/liblzma.a" -DLIBLZMA_INCLUDE_DIR="$prefix/include"
  cmake --build _build -j "$jobs"
  cmake --install _build
}

# Only the streaming reader that block maps are parsed with, and what it stands on: no network,
# no encodings beyond the built-in ones, no programs or tests.
build_libxml2() {
  cmake -S . -B _build "${toolchain_args[@]}" -DLIBXML2_WITH_PYTHON=OFF \
    -DLIBXML2_WITH_PROGRAMS=OFF -DLIBXML2_WITH_TESTS=OFF -DLIBXML2_WITH_ICONV=OFF \
    -DLIBXML2_WITH_ICU=OFF -DLIBXML2_WITH_LZMA=OFF -DLIBXML2_WITH_ZLIB=OFF \
    -DLIBXML2_WITH_HTTP=OFF -DLIBXML2_WITH_FTP=OFF -DLIBXML2_WITH_MODULES=OFF \
    -DLIBXML2_WITH_CATALOG=OFF -DLIBXML2_WITH_DEBUG=OFF -DLIBXML2_WITH_DOCB=OFF \
    -DLIBXML2_WITH_HTML=OFF -DLIBXML2_WITH_SCHEMAS=OFF -DLIBXML2_WITH_SCHEMATRON=OFF \
    -DLIBXML2_WITH_XINCLUDE=OFF -DLIBXML2_WITH_XPTR=OFF
  cmake --build _build -j "$jobs"
  cmake --install _build
}

mkdir -p "$cache/src" "$prefix/lib" "$prefix/include"
for row in "${libraries[@]}"; do
  IFS='|' read -r package suite step <<<"$row"
  stamp=$cache/stamps/$package
  key="$row $(declare -f "$step" | sha256sum | cut -c1-16)"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ]; then
    continue
  fi
  [ -n "${sources_checked:-}" ] || { ensure_sources; sources_checked=1; }
  log "building $package ($suite)"
  work=$cache/src/$package
  rm -rf "$work"
  mkdir -p "$work"
  # Other tools may change the machine's source lists meanwhile: check ours once more on failure.
  if ! (cd "$work" && apt-get source -qq "$package/$suite" >/dev/null 2>&1); then
    ensure_sources
    (cd "$work" && apt-get source -qq "$package/$suite" >/dev/null 2>&1) ||
      { log "apt-get source $package/$suite failed"; exit 1; }
  fi
  dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -1)
  # Not in an || list: there, errexit would be off inside the step.
  set +e
  (set -e; cd "$dir"; "$step") >"$work/build.log" 2>&1
  status=$?
  set -e
  if [ $status -ne 0 ]; then
    log "$package failed; see $work/build.log"
    tail -20 "$work/build.log" >&2
    exit 1
  fi
  mkdir -p "$cache/stamps"
  echo "$key" >"$stamp"
done
# Header-only libraries need no build: the build machine's Debian packages (libcli11-dev,
# nlohmann-json3-dev) serve both sides, but the cross compiler must not see the rest of
# /usr/include, so their headers are copied into the prefix.
for header in CLI nlohmann; do
  rm -rf "${prefix:?}/include/$header"
  cp -r "/usr/include/$header" "$prefix/include/"
done
echo "$prefix"

#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, where they are missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config make ccache
  libgtest-dev libgmock-dev googletest libcli11-dev libblkid-dev libudev-dev
  qt6-base-dev libgl-dev fonts-dejavu-core
  util-linux fdisk e2fsprogs dosfstools exfatprogs mount perl-base
  libfuse3-dev fuse3 bindfs exfat-fuse fusefat xorriso gdisk strace
  xvfb xauth pkexec polkitd qt6-translations-l10n openbox xdotool x11-utils imagemagick xclip
  g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix wine64 nasm yasm autoconf automake libtool icoutils
  nlohmann-json3-dev jq pandoc lintian desktop-file-utils appstream dpkg-dev file fakeroot qt6-qpa-plugins dbus-daemon
  liblzma-dev libbz2-dev libisal-dev libzip-dev xz-utils zstd bzip2 zip unzip 7zip gzip ipxe
  zlib1g-dev libxxhash-dev libxml2-dev libssl-dev bmap-tools
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "Need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

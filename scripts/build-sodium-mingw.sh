#!/bin/sh
# Cross-builds libsodium for the Windows exe with MinGW-w64: Debian ships it
# for Linux only (libsodium-dev), and as source. The source is Debian's own
# (apt-get source, with Debian's patches), of exactly the version installed
# for Linux, so that both platforms verify with the same code. The static
# library lands in the directory the Windows presets look in:
#   ${XDG_CACHE_HOME:-$HOME/.cache}/quarry-helper/libsodium-mingw64
# It is built again only when the Linux package's version changes. The
# objects carry no paths and no debug information, so every machine builds
# the same bytes.
set -eu

prefix="${XDG_CACHE_HOME:-$HOME/.cache}/quarry-helper/libsodium-mingw64"
version=$(dpkg-query -W -f='${Version}' libsodium-dev)
flags_version=2
if [ "$(cat "$prefix/debian-version" 2>/dev/null)" = "$version" ] &&
   [ "$(cat "$prefix/flags-version" 2>/dev/null)" = "$flags_version" ] && [ -f "$prefix/lib/libsodium.a" ]; then
  exit 0
fi
echo "Building libsodium $version for MinGW-w64 (about two minutes)"

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
# apt-get source needs the source lists, next to the binary ones and from the
# same archives.
sources=/etc/apt/sources.list.d/quarry-helper-sources.sources
if ! apt-get source --print-uris -qq "libsodium=$version" >/dev/null 2>&1; then
  $SUDO tee "$sources" >/dev/null <<'LIST'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
LIST
  $SUDO apt-get update -qq
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quarry-sodium-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
apt-get source -qq "libsodium=$version" >/dev/null 2>&1
cd libsodium-*/
autoreconf -fi >/dev/null 2>&1
# --enable-minimal: the high-level functions only (signatures and hashing
# among them); a section per function, so that the link keeps only what the
# exe calls; no debug information, paths mapped away. A change of these
# flags must change the stamp below, so that machines build again.
./configure -q --host=x86_64-w64-mingw32 --prefix="$work/out" --disable-shared --enable-static --enable-minimal \
  CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar RANLIB=x86_64-w64-mingw32-ranlib \
  CFLAGS="-O2 -ffunction-sections -fdata-sections -ffile-prefix-map=$PWD=." >/dev/null 2>&1
make -s -j2 >/dev/null 2>&1
make -s install >/dev/null
rm -rf "$prefix"
mkdir -p "$(dirname "$prefix")"
cp -r "$work/out" "$prefix"
cp LICENSE "$prefix/LICENSE"
echo "$version" > "$prefix/debian-version"
echo "$flags_version" > "$prefix/flags-version"

#!/bin/sh
# Installs what building and testing quarry-helper needs, from Debian's
# packages only. Safe to run again; skips apt when everything is there.
set -eu

packages="cmake ninja-build g++ zlib1g-dev libgtest-dev googletest libbenchmark-dev
  libboost1.81-dev libboost-json1.81-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 zip unzip curl
  clang libclang-rt-14-dev python3 fiu-utils libfiu-dev"

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "Installing:$missing"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

#!/bin/sh
# Installs what building and testing quarry-helper needs, from Debian's
# packages only. Safe to run again; skips apt when everything is there.
set -eu

packages="cmake ninja-build g++ zlib1g-dev libgtest-dev googletest libbenchmark-dev
  libboost1.81-dev libboost-json1.81-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 zip unzip curl
  clang libclang-rt-14-dev python3 fiu-utils libfiu-dev python3-jsonschema python3-yaml fuse3 libfuse3-dev pkg-config
  osslsigncode openssl clang-format libsodium-dev minisign autoconf automake libtool dpkg-dev ccache"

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

# libsodium for the Windows exe, cross-built from Debian's source of the
# version installed above (QUARRY_SODIUM_LATER=1: the caller runs
# build-sodium-mingw.sh itself, as scripts/test.sh does beside the Linux
# builds).
[ "${QUARRY_SODIUM_LATER:-}" = 1 ] || "$(dirname "$0")/build-sodium-mingw.sh"

# The linter of the API document (docs/control-api.openapi.yaml), from the
# npm registry into build/tools: Redocly CLI, pinned.
if ! command -v npm >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
tools="$(cd "$(dirname "$0")/.." && pwd)/build/tools"
node_major=$(node -p 'process.versions.node.split(".")[0]')
redocly_version=2.77.0
[ "$node_major" -ge 20 ] || redocly_version=1.34.20  # the last line that runs on Debian's Node.js 18
if [ "$(cat "$tools/redocly.version" 2>/dev/null)" != "$redocly_version" ]; then
  mkdir -p "$tools"
  npm install --silent --no-audit --no-fund --prefix "$tools" "@redocly/cli@$redocly_version" >/dev/null
  echo "$redocly_version" > "$tools/redocly.version"
fi

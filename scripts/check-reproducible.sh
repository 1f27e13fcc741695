#!/bin/sh
# Builds the release of the current commit twice, in two clones at different
# paths: the first signed with a throwaway certificate made here (RSA,
# code-signing usage; never stored), the second unsigned, as anyone who
# rebuilds gets it; both with a throwaway update signing key built in
# (minisign, made here too). Then shows:
#   - every unsigned file is the same in both (dist/SHA256SUMS), and so is
#     the bill of materials but for the hash of the exe it names;
#   - osslsigncode accepts the signed exe against that certificate, and
#     signing changed nothing but the checksum and the security entry;
#   - the published signature attached to the rebuilt exe gives the signed
#     exe byte for byte, and the shipped zip holds that exe;
#   - the signed exe runs alone under Wine (the LoneExeTest cases), when the
#     Windows tests are built (build/windows-release).
# On a difference, diffoscope (Debian's diffoscope-minimal) shows where.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quarry-reproducible-XXXXXX")
trap 'rm -rf "$work"' EXIT
a="$work/a/quarry-helper"
b="$work/second/clone/of/quarry-helper"

keys="$work/keys"
mkdir -m 700 "$keys"
openssl req -x509 -newkey rsa:3072 -nodes -keyout "$keys/key.pem" -out "$keys/cert.pem" -days 2 \
  -subj "/CN=quarry-helper throwaway test signer" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
QUARRY_SIGN_PASSWORD=$password openssl pkcs12 -export -inkey "$keys/key.pem" -in "$keys/cert.pem" \
  -out "$keys/sign.p12" -passout env:QUARRY_SIGN_PASSWORD

minisign -G -W -p "$keys/update.pub" -s "$keys/update.key" >/dev/null
QUARRY_UPDATE_PUBLIC_KEYS=$(sed -n 2p "$keys/update.pub")
export QUARRY_UPDATE_PUBLIC_KEYS

# Both clones compile through one ccache, so that the second takes the
# first's objects instead of compiling them again. That keeps the check
# honest because:
#   - the first clone compiles every object (CCACHE_RECACHE), even where an
#     earlier run left them in the cache;
#   - the base directory is the parent of both clones: ccache hands the
#     compiler every path below it relative to the build directory, in both
#     clones alike, and paths it does not rewrite (a definition naming a
#     file, say) are part of the key, so they differ and miss;
#   - the working directory is part of the key (hash_dir, on whatever the
#     caller's setting) after the -ffile-prefix-map of the dist presets,
#     which map it as the compiler does in the debug information: without
#     that map the clones' keys differ, both compile, and the difference
#     shows below;
#   - the dist presets map the relative paths too, so a build through the
#     cache gives the same bytes as one without (CMakeLists.txt).
# A hit thus stands for a compile that would have given the same bytes at
# the second path.
cache_stats="$work/ccache-second.log"
if command -v ccache >/dev/null; then
  unset CCACHE_NOHASHDIR CCACHE_RECACHE
  # Depend mode: the key from the compiler's own list of headers, so a
  # compile of the first clone costs no extra preprocessor run.
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$work" CCACHE_HASHDIR=1 \
    CCACHE_DEPEND=1
fi

for clone in "$a" "$b"; do
  git clone -q . "$clone"
  # The API document's linter (scripts/install-deps.sh, which release.sh
  # runs) is not part of a release: copied rather than fetched again.
  if [ -d build/tools ]; then
    mkdir -p "$clone/build"
    cp -a build/tools "$clone/build/tools"
  fi
  echo "=== release in $clone"
  if [ "$clone" = "$a" ]; then
    set -- env QUARRY_SIGN_PKCS12="$keys/sign.p12" QUARRY_SIGN_PASSWORD="$password" CCACHE_RECACHE=1
  else
    set -- env CCACHE_STATSLOG="$cache_stats"
  fi
  if ! (cd "$clone" && "$@" scripts/release.sh >"$clone.log" 2>&1); then
    tail -40 "$clone.log"
    exit 1
  fi
done
if [ -f "$cache_stats" ]; then
  echo "the second clone's compiles, from the first clone's:"
  CCACHE_STATSLOG="$cache_stats" ccache --show-log-stats | grep -E '^ *(Hits|Misses):' || true
fi

show_differences() {
  if ! command -v diffoscope >/dev/null; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends diffoscope-minimal >/dev/null
  fi
  diffoscope --text - "$1" "$2" | head -200
}

# The unsigned files: everything but the Windows zip, the signature and the
# bill of materials (which names the shipped exe's hash; compared below).
signature=$(cd "$a/dist" && ls ./*.exe.p7s)
signature=${signature#./}
windows=${signature%.exe.p7s}
sbom=$(cd "$a/dist" && ls ./*.spdx.json)
sbom=${sbom#./}
unsigned_sums() { grep -v -e " $windows.zip\$" -e " $signature\$" -e " $sbom\$" "$1/dist/SHA256SUMS"; }
same_sbom() {
  python3 - "$a/dist/$sbom" "$a/build/release/$windows/quarry-helper.exe" \
    "$b/dist/$sbom" "$b/build/release/$windows/quarry-helper.exe" <<'PYTHON'
import hashlib, json, sys
def normalised(sbom, exe):
    text = open(sbom).read()
    digest = hashlib.sha256(open(exe, "rb").read()).hexdigest()
    if digest not in text:
        sys.exit(f"{sbom} does not name the shipped exe's SHA-256 {digest}")
    return json.loads(text.replace(digest, "<the shipped exe>"))
sys.exit(0 if normalised(*sys.argv[1:3]) == normalised(*sys.argv[3:5]) else 1)
PYTHON
}
if [ "$(unsigned_sums "$a")" != "$(unsigned_sums "$b")" ] || ! same_sbom; then
  echo "NOT reproducible:"
  diff "$a/dist/SHA256SUMS" "$b/dist/SHA256SUMS" || true
  for file in "$a"/dist/*; do
    name=$(basename "$file")
    [ "$name" = "$windows.zip" ] || [ "$name" = "$signature" ] || [ "$name" = "$sbom" ] || cmp -s "$file" "$b/dist/$name" ||
      show_differences "$file" "$b/dist/$name"
  done
  exit 1
fi
echo "reproducible: both clones give"
unsigned_sums "$b"

signed="$a/build/release/$windows/quarry-helper.exe"
rebuilt="$b/build/release/unsigned/quarry-helper.exe"
echo "=== signed: $signature"
grep -q " $signature\$" "$a/dist/SHA256SUMS" || { echo "the signature is not in SHA256SUMS"; exit 1; }
osslsigncode verify -CAfile "$keys/cert.pem" -in "$signed" >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log"; exit 1; }
grep -E '^(Signature verification|Number of verified signatures)' "$work/verify.log"
python3 tests/binary/compare_signed_pe.py "$rebuilt" "$signed"
python3 tests/binary/check_pe.py "$signed"
unzip -p "$a/dist/$windows.zip" "$windows/quarry-helper.exe" >"$work/shipped.exe"
cmp "$work/shipped.exe" "$signed" || { echo "the zip does not hold the signed exe"; exit 1; }

# What anyone who rebuilds can do: attach the published signature.
# (attaching verifies the signature: the throwaway certificate is its anchor)
osslsigncode attach-signature -CAfile "$keys/cert.pem" -sigin "$a/dist/$signature" -in "$rebuilt" \
  -out "$work/attached.exe" >"$work/attach.log" 2>&1 || { cat "$work/attach.log"; exit 1; }
python3 cmake/pe-load-config.py --checksum-only "$work/attached.exe"
if ! cmp "$work/attached.exe" "$signed"; then
  echo "the rebuilt exe with the published signature attached is not the signed exe"
  show_differences "$work/attached.exe" "$signed"
  exit 1
fi
echo "the rebuilt exe with the published signature attached is the signed exe, byte for byte"

if [ -f build/windows-release/quarry_tests.exe ]; then
  echo "=== the signed exe alone under Wine"
  export WINEPREFIX="$root/build/windows-release/wine-prefix"
  cmake/wine-prefix.sh "$WINEPREFIX" build/windows-release/taskkill-standin.exe \
    build/windows-release/tasklist-standin.exe >/dev/null
  status=0
  QUARRY_LONE_EXE="Z:$signed" QUARRY_LONE_EXE_SIGNING_KEY="Z:$keys/update.key" cmake/wine-run.sh build/windows-release/quarry_tests.exe \
    --gtest_filter='LoneExeTest.*' >"$work/wine.log" 2>&1 || status=$?
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  grep -E '^\[ *(OK|FAILED|PASSED|SKIPPED) *\]' "$work/wine.log" || true
  [ "$status" -eq 0 ] || { tail -40 "$work/wine.log"; exit 1; }
fi

#!/bin/sh
# Builds the shipped binaries (presets dist-linux and dist-windows, from
# scratch) and writes dist/:
#   quarry-helper-<version>-windows-x86_64.zip        the exe, README, notices
#   quarry-helper-<version>-linux-x86_64.tar.gz       the program, README, notices
#   quarry-helper-<version>-<platform>-debug.tar.gz   the debug information split
#                                                     off each binary (GNU debuglink)
#   quarry-helper-<version>-windows-x86_64.exe.p7s    the exe's detached signature (when signed)
#   quarry-helper-<version>.spdx.json                 SPDX 2.3 bill of materials
#   SHA256SUMS
# The version is project(VERSION) of CMakeLists.txt. The same commit gives
# the same bytes in any clone: SOURCE_DATE_EPOCH is the commit's time, paths
# are relative to the source tree, the PE header's time stamp is
# SOURCE_DATE_EPOCH (the link writes none; objcopy's strip writes that one),
# and the archives have sorted entries, fixed times and owners.
# QUARRY_UPDATE_PUBLIC_KEYS: the update signing keys built in (README,
# "Signed updates"); unset, updates are not checked.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh
version=$(sed -n 's/^project(quarry-helper VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no project(VERSION) in CMakeLists.txt"; exit 1; }
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
commit=$(git rev-parse HEAD)
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
umask 022

for preset in dist-linux dist-windows; do
  rm -rf "build/$preset"
  cmake --preset "$preset" -DQUARRY_UPDATE_PUBLIC_KEYS="${QUARRY_UPDATE_PUBLIC_KEYS:-}" \
    -DQUARRY_SIGNED_NOT_BEFORE="$SOURCE_DATE_EPOCH" >/dev/null
  cmake --build --preset "$preset"
done

stage="$root/build/release"
rm -rf "$stage" dist
mkdir -p "$stage" dist

# split <objcopy> <binary> <stripped copy> <debug file>
split() {
  "$1" --only-keep-debug "$2" "$4"
  "$1" --strip-all --add-gnu-debuglink="$4" "$2" "$3"
}

linux="quarry-helper-$version-linux-x86_64"
windows="quarry-helper-$version-windows-x86_64"
mkdir -p "$stage/$linux" "$stage/$windows" "$stage/debug-linux" "$stage/debug-windows"
(cd "$stage/debug-linux" && split objcopy "$root/build/dist-linux/quarry-helper" "../$linux/quarry-helper" quarry-helper.debug)
(cd "$stage/debug-windows" && split x86_64-w64-mingw32-objcopy "$root/build/dist-windows/quarry-helper.exe" \
  "../$windows/quarry-helper.exe" quarry-helper.exe.debug)
# objcopy leaves the checksum of the file before the strip.
python3 cmake/pe-load-config.py --checksum-only "$stage/$windows/quarry-helper.exe"
# The exe as built, before any signature: what anyone who rebuilds gets, and
# what the published signature attaches to (scripts/check-reproducible.sh).
mkdir -p "$stage/unsigned"
cp "$stage/$windows/quarry-helper.exe" "$stage/unsigned/quarry-helper.exe"

# Signing, when a key is given: Authenticode over SHA-256 with the RSA key
# of QUARRY_SIGN_PKCS12 (its password from QUARRY_SIGN_PASSWORD, handed over
# in a file only we can read, never on a command line), time-stamped by
# QUARRY_SIGN_TIMESTAMP_URL when given, else signed at SOURCE_DATE_EPOCH
# where osslsigncode can be told a time, so that signing again gives the
# same bytes. The detached signature ships beside the zip.
if [ -n "${QUARRY_SIGN_PKCS12:-}" ]; then
  signed="$stage/signed.exe"
  password=$(mktemp)  # mode 0600
  trap 'rm -f "$password"' EXIT
  printf '%s' "${QUARRY_SIGN_PASSWORD:-}" > "$password"
  set -- -h sha256 -n "quarry-helper" -pkcs12 "$QUARRY_SIGN_PKCS12" -readpass "$password"
  if [ -n "${QUARRY_SIGN_TIMESTAMP_URL:-}" ]; then
    set -- "$@" -ts "$QUARRY_SIGN_TIMESTAMP_URL"
  elif osslsigncode sign --help 2>&1 | grep -q -- '^-time '; then
    set -- "$@" -time "$SOURCE_DATE_EPOCH"
  fi
  osslsigncode sign "$@" -in "$stage/unsigned/quarry-helper.exe" -out "$signed" >/dev/null
  rm -f "$password"
  # osslsigncode writes a checksum of its own reckoning (one off at times);
  # the field is outside what the signature covers.
  python3 cmake/pe-load-config.py --checksum-only "$signed"
  mv "$signed" "$stage/$windows/quarry-helper.exe"
  osslsigncode extract-signature -in "$stage/$windows/quarry-helper.exe" -out "dist/$windows.exe.p7s" >/dev/null
fi

# What a clean machine sees in the files that ship (the symbol-table checks
# on the binaries before stripping, the rest on both).
for binary in build/dist-linux/quarry-helper "$stage/$linux/quarry-helper"; do
  python3 tests/binary/check_elf.py "$binary"
done
for binary in build/dist-windows/quarry-helper.exe "$stage/$windows/quarry-helper.exe"; do
  python3 tests/binary/check_pe.py "$binary"
done

python3 tools/release_manifest.py --version "$version" --commit "$commit" --epoch "$SOURCE_DATE_EPOCH" \
  --linux "$stage/$linux/quarry-helper" --windows "$stage/$windows/quarry-helper.exe" \
  --sbom "dist/quarry-helper-$version.spdx.json" \
  --notices-linux "$stage/$linux/THIRD-PARTY-NOTICES.txt" --notices-windows "$stage/$windows/THIRD-PARTY-NOTICES.txt"
cp README.md "$stage/$linux/README.md"
cp README.md "$stage/$windows/README.md"

# Fixed times and modes for everything that goes into an archive.
find "$stage" -type f -exec chmod 0644 {} +
chmod 0755 "$stage/$linux/quarry-helper" "$stage/$windows/quarry-helper.exe"
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

# tarball <output> <directory in $stage>...
tarball() {
  out=$1
  shift
  (cd "$stage" && tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
    --format=ustar -cf - "$@") | gzip -n -9 > "$out"
}
tarball "dist/$linux.tar.gz" "$linux"
tarball "dist/quarry-helper-$version-linux-x86_64-debug.tar.gz" debug-linux
tarball "dist/quarry-helper-$version-windows-x86_64-debug.tar.gz" debug-windows
# zip: no extra fields (-X: no owners, no access times), no directory entries.
(cd "$stage" && find "$windows" -type f | sort | zip -X -D -q -9 "$root/dist/$windows.zip" -@)

(cd dist && sha256sum -- * | grep -v ' SHA256SUMS$' > SHA256SUMS)
echo "dist/ ($version, commit $commit):"
cat dist/SHA256SUMS

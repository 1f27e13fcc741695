#!/bin/sh
# Builds the release of the current commit twice, in two clones at different
# paths, and compares their dist/SHA256SUMS. On a difference, diffoscope
# (Debian's diffoscope-minimal) shows where the files differ.
set -eu
cd "$(dirname "$0")/.."
work=$(mktemp -d "${TMPDIR:-/tmp}/quarry-reproducible-XXXXXX")
trap 'rm -rf "$work"' EXIT
a="$work/a/quarry-helper"
b="$work/second/clone/of/quarry-helper"
for clone in "$a" "$b"; do
  git clone -q . "$clone"
  echo "=== release in $clone"
  if ! (cd "$clone" && scripts/release.sh >"$clone.log" 2>&1); then
    tail -40 "$clone.log"
    exit 1
  fi
done
if cmp -s "$a/dist/SHA256SUMS" "$b/dist/SHA256SUMS"; then
  echo "reproducible: both clones give"
  cat "$a/dist/SHA256SUMS"
  exit 0
fi
echo "NOT reproducible:"
diff "$a/dist/SHA256SUMS" "$b/dist/SHA256SUMS" || true
if ! command -v diffoscope >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends diffoscope-minimal >/dev/null
fi
for file in "$a"/dist/*; do
  name=$(basename "$file")
  cmp -s "$file" "$b/dist/$name" || diffoscope --text - "$file" "$b/dist/$name" | head -200
done
exit 1

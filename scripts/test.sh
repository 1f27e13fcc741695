#!/bin/sh
# Installs the dependencies, builds every preset (Linux release, Linux debug
# with AddressSanitizer and UndefinedBehaviorSanitizer, Linux with
# ThreadSanitizer for the concurrent parts, Windows cross-built with
# MinGW-w64) and runs all their tests; the Windows tests run under Wine.
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps.sh

status=0
for preset in linux-release linux-debug linux-tsan windows-release; do
  echo "=== $preset"
  if ! cmake --workflow --preset "$preset"; then
    echo "=== $preset: FAILED"
    status=1
  fi
done

if [ "$status" -eq 0 ]; then
  subsystem=$(x86_64-w64-mingw32-objdump -p build/windows-release/quarry-helper.exe | grep -i '^Subsystem')
  case "$subsystem" in
    *"(Windows GUI)"*) echo "quarry-helper.exe: $subsystem" ;;
    *) echo "quarry-helper.exe is not a windowed-subsystem program: $subsystem"; status=1 ;;
  esac
fi
exit "$status"

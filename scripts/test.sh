#!/bin/sh
# Installs the dependencies, builds every preset (Linux release, Linux debug
# with AddressSanitizer and UndefinedBehaviorSanitizer, Linux with
# ThreadSanitizer for the concurrent parts, the libFuzzer targets, Windows
# cross-built with MinGW-w64) and runs all their tests; the Windows tests
# run under Wine. Then each fuzz target runs for a bounded time, and the
# release is built twice from clean clones to show it is reproducible.
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps.sh

status=0
# Every C++ file as .clang-format has it (Debian 12's clang-format 14).
echo "=== format"
if ! git ls-files '*.cc' '*.h' ':!tests/corpora' | xargs clang-format --dry-run -Werror; then
  echo "=== format: FAILED"
  status=1
fi

for preset in linux-release linux-debug linux-tsan linux-fuzz windows-release; do
  echo "=== $preset"
  started=$(date +%s)
  if ! cmake --workflow --preset "$preset"; then
    echo "=== $preset: FAILED"
    status=1
  fi
  echo "=== $preset: $(($(date +%s) - started)) s"
done

# Every fuzz target for a bounded time (the corpus replays ran above).
echo "=== fuzzing"
if ! FUZZ_SECONDS="${FUZZ_SECONDS:-20}" scripts/fuzz.sh; then
  echo "=== fuzzing: FAILED"
  status=1
fi

# The release, twice from clean clones at different paths: the same bytes.
echo "=== reproducible release"
if ! scripts/check-reproducible.sh; then
  echo "=== reproducible release: FAILED"
  status=1
fi

if [ "$status" -eq 0 ]; then
  subsystem=$(x86_64-w64-mingw32-objdump -p build/windows-release/quarry-helper.exe | grep -i '^Subsystem')
  case "$subsystem" in
    *"(Windows GUI)"*) echo "quarry-helper.exe: $subsystem" ;;
    *) echo "quarry-helper.exe is not a windowed-subsystem program: $subsystem"; status=1 ;;
  esac
fi
exit "$status"

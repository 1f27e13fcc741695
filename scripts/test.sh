#!/bin/sh
# Installs the dependencies, builds every preset (Linux release, Linux debug
# with AddressSanitizer and UndefinedBehaviorSanitizer, Windows cross-built
# with MinGW-w64, the libFuzzer targets, Linux with ThreadSanitizer for the
# concurrent parts) and runs all their tests; the Windows tests run under
# Wine. Each preset's tests run while the next preset builds, so that the
# two cores stay busy through the tests' waits (a child's settling time,
# Wine starting) and the builds' single-threaded steps (configure, link);
# one build and one suite at a time. Then each fuzz target runs for a
# bounded time, and the release is built twice from clean clones to show it
# is reproducible. The suites' output is also in build/test-logs/.
set -eu
cd "$(dirname "$0")/.."

QUARRY_SODIUM_LATER=1 scripts/install-deps.sh

status=0
logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"

# libsodium for the Windows build (about two minutes on a fresh machine,
# much of it a single-threaded configure) beside the Linux builds; waited
# for before the Windows preset.
scripts/build-sodium-mingw.sh >"$logs/sodium.log" 2>&1 &
sodium_pid=$!

# Every C++ file as .clang-format has it (Debian 12's clang-format 14).
echo "=== format"
if ! git ls-files '*.cc' '*.h' ':!tests/corpora' | xargs clang-format --dry-run -Werror; then
  echo "=== format: FAILED"
  status=1
fi

# build <preset>: configures and builds it.
build() {
  echo "=== $1"
  started=$(date +%s)
  result=0
  { cmake --preset "$1" && cmake --build --preset "$1"; } || result=1
  [ "$result" -eq 0 ] || echo "=== $1: FAILED"
  echo "=== $1 build: $(($(date +%s) - started)) s"
  return "$result"
}

# run_tests <preset>: its suite, into its log (run beside the next build).
run_tests() {
  started=$(date +%s)
  result=0
  ctest --preset "$1" >"$logs/$1.tests.log" 2>&1 || result=1
  [ "$result" -eq 0 ] || echo "=== $1 tests: FAILED" >>"$logs/$1.tests.log"
  echo "=== $1 tests: $(($(date +%s) - started)) s" >>"$logs/$1.tests.log"
  return "$result"
}

# finish_tests: waits for the suite started last and shows its output.
suite_pid=""
suite=""
finish_tests() {
  [ -n "$suite_pid" ] || return 0
  wait "$suite_pid" || status=1
  echo "=== $suite tests"
  cat "$logs/$suite.tests.log"
  suite_pid=""
}
trap '[ -z "$suite_pid" ] || kill "$suite_pid" 2>/dev/null || true' INT TERM

# The ThreadSanitizer suite comes last and runs alone: its children start
# slowest, and a quick exit must still come within the start's settling time.
for preset in linux-release linux-debug windows-release linux-fuzz linux-tsan; do
  if [ "$preset" = windows-release ]; then
    wait "$sodium_pid" || { echo "=== libsodium for MinGW-w64: FAILED"; status=1; }
    cat "$logs/sodium.log"
  fi
  built=1
  build "$preset" || { built=0; status=1; }
  finish_tests
  if [ "$built" -eq 1 ]; then
    run_tests "$preset" &
    suite_pid=$!
    suite=$preset
  fi
done
finish_tests

# Every fuzz target for a bounded time (the corpus replays ran above), two
# side by side.
echo "=== fuzzing"
started=$(date +%s)
if ! FUZZ_SECONDS="${FUZZ_SECONDS:-20}" scripts/fuzz.sh; then
  echo "=== fuzzing: FAILED"
  status=1
fi
echo "=== fuzzing: $(($(date +%s) - started)) s"

# The release, twice from clean clones at different paths: the same bytes.
echo "=== reproducible release"
started=$(date +%s)
if ! scripts/check-reproducible.sh; then
  echo "=== reproducible release: FAILED"
  status=1
fi
echo "=== reproducible release: $(($(date +%s) - started)) s"

if [ "$status" -eq 0 ]; then
  subsystem=$(x86_64-w64-mingw32-objdump -p build/windows-release/quarry-helper.exe | grep -i '^Subsystem')
  case "$subsystem" in
    *"(Windows GUI)"*) echo "quarry-helper.exe: $subsystem" ;;
    *) echo "quarry-helper.exe is not a windowed-subsystem program: $subsystem"; status=1 ;;
  esac
fi
exit "$status"

#!/bin/sh
# Builds the libFuzzer targets (preset linux-fuzz, clang with ASan+UBSan)
# and runs each for FUZZ_SECONDS (default 60) from its seeds and the public
# corpora that fit it, FUZZ_JOBS (default: one per core) targets at a time,
# each on one core. New inputs go to build/linux-fuzz/corpus/<target>,
# never into the tree or the corpora in tests/corpora.
set -eu
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc)}
cmake --preset linux-fuzz >/dev/null
cmake --build --preset linux-fuzz
corpora=tests/corpora

# fuzz <target>: runs it; its log in build/linux-fuzz/<target>.log.
fuzz() {
  work="build/linux-fuzz/corpus/$1"
  mkdir -p "$work"
  extra=""
  [ "$1" = record_reader ] && extra="$corpora/json"
  [ "$1" = zip_reader ] && extra="$corpora/zip/golang-go-archive-zip $corpora/zip/libzip-regress $corpora/zip/yauzl/success $corpora/zip/yauzl/failure $corpora/zip/rubyzip-path-traversal"
  # shellcheck disable=SC2086
  "build/linux-fuzz/${1}_fuzzer" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
    -timeout=10 -print_final_stats=1 -artifact_prefix="build/linux-fuzz/${1}-" \
    "$work" "fuzz/seeds/$1" $extra 2>"build/linux-fuzz/${1}.log"
}

# report <target> <status>
report() {
  echo "=== fuzzing $1 for ${seconds}s"
  [ "$2" -eq 0 ] || tail -40 "build/linux-fuzz/${1}.log"
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "build/linux-fuzz/${1}.log" | tail -2 || true
}

status=0
set -- record_reader text_rules command_line zip_reader http_request minisign
while [ $# -gt 0 ]; do
  # Up to $jobs targets side by side, each for the same time.
  running=""
  n=0
  while [ $# -gt 0 ] && [ "$n" -lt "$jobs" ]; do
    fuzz "$1" &
    running="$running $1:$!"
    n=$((n + 1))
    shift
  done
  for entry in $running; do
    result=0
    wait "${entry#*:}" || result=$?
    [ "$result" -eq 0 ] || status=1
    report "${entry%%:*}" "$result"
  done
done
exit "$status"

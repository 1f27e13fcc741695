#!/bin/sh
# Builds the libFuzzer targets (preset linux-fuzz, clang with ASan+UBSan)
# and runs each for FUZZ_SECONDS (default 60) from its seeds and the public
# corpora that fit it. New inputs go to build/linux-fuzz/corpus/<target>,
# never into the tree or the corpora in tests/corpora.
set -eu
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
cmake --preset linux-fuzz >/dev/null
cmake --build --preset linux-fuzz
corpora=tests/corpora
status=0
for target in record_reader text_rules command_line zip_reader http_request minisign; do
  work="build/linux-fuzz/corpus/$target"
  mkdir -p "$work"
  extra=""
  [ "$target" = record_reader ] && extra="$corpora/json"
  [ "$target" = zip_reader ] && extra="$corpora/zip/golang-go-archive-zip $corpora/zip/libzip-regress $corpora/zip/yauzl/success $corpora/zip/yauzl/failure $corpora/zip/rubyzip-path-traversal"
  echo "=== fuzzing $target for ${seconds}s"
  # shellcheck disable=SC2086
  if ! "build/linux-fuzz/${target}_fuzzer" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
       -timeout=10 -print_final_stats=1 -artifact_prefix="build/linux-fuzz/${target}-" \
       "$work" "fuzz/seeds/$target" $extra 2>"build/linux-fuzz/${target}.log"; then
    tail -40 "build/linux-fuzz/${target}.log"
    status=1
  fi
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "build/linux-fuzz/${target}.log" | tail -2 || true
done
exit "$status"

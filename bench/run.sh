#!/bin/bash
# Runs every benchmark of quarry-helper beside its anchor, measured in the
# same run, and prints the table: figure, ours, anchor, ratio, target.
# Installs what it needs from Debian (hyperfine, wrk, nginx, unzip, strace), builds
# linux-release (and the Windows exe for its size). Loopback only.
#   bench/run.sh            everything (about six minutes)
#   BENCH_QUICK=1 bench/run.sh   shorter runs, for trying the script out
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh
missing=""
for p in hyperfine wrk nginx unzip strace; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
  # Debian starts the nginx service on installing it; the benchmark runs its own.
  $SUDO service nginx stop >/dev/null 2>&1 || true
fi

cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target quarry-helper quarry-helper-signed quarry-sing-box-standin quarry-test-child \
  quarry_micro_bench quarry-bench-client quarry-bench-archive quarry-no-flush
if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  cmake --preset windows-release >/dev/null
  cmake --build --preset windows-release --target quarry-helper
fi

B=$root/build/linux-release
client=$B/quarry-bench-client
quick=${BENCH_QUICK:-}
work=$(mktemp -d /tmp/quarry-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

token=bench-$RANDOM$RANDOM
rows=()
row() { rows+=("$1|$2|$3|$4|$5"); printf '%-28s %14s %14s %8s %s\n' "$1" "$2" "$3" "$4" "$5"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.2f", a / b }'; }
# Starts a command in a process group of its own; its pid goes to $started.
start_bg() { setsid "$@" >/dev/null 2>&1 </dev/null & started=$!; disown "$started"; pids+=("$started"); }
wait_ping() {
  for _ in $(seq 1 200); do
    curl -sf -o /dev/null -H "X-Quarry-Helper-Token: $token" "http://127.0.0.1:$1/ping" && return 0
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# --- the anchor: nginx answering the same routes after the same header check
nginx_port=$("$client" free-port)
mkdir -p "$work/nginx/logs"
status_body='{"hasProcess":false,"isRunning":false,"apiReady":false,"startupLogGap":false}'
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /ping {
      default_type "text/plain; charset=utf-8";
      if (\$http_x_quarry_helper_token != "$token") { return 401 "unauthorized"; }
      return 200 "$token";
    }
    location = /status {
      default_type "application/json; charset=utf-8";
      if (\$http_x_quarry_helper_token != "$token") { return 401 "unauthorized"; }
      return 200 '$status_body';
    }
  }
}
EOF
nginx_cmd=(/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g "daemon off;")

helper_port=$("$client" free-port)
helper_cmd=("$B/quarry-helper" --quarry-elevated-helper --port "$helper_port" --token "$token")

echo
printf '%-28s %14s %14s %8s %s\n' figure ours anchor ratio target

# --- control API throughput and latency
start_bg "${helper_cmd[@]}"; helper_pid=$started
start_bg "${nginx_cmd[@]}"
wait_ping "$helper_port"; wait_ping "$nginx_port"
seconds=10; [ -n "$quick" ] && seconds=3
rps() { wrk -t2 -c16 -d"${seconds}s" -H "X-Quarry-Helper-Token: $token" "http://127.0.0.1:$1/ping" | awk '/Requests\/sec/ { print $2 }'; }
median3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
# Three rounds, ours and nginx in turn, so that a noisy moment of the
# machine hits both; the medians are compared.
o1=$(rps "$helper_port"); a1=$(rps "$nginx_port")
o2=$(rps "$helper_port"); a2=$(rps "$nginx_port")
o3=$(rps "$helper_port"); a3=$(rps "$nginx_port")
ours=$(median3 "$o1" "$o2" "$o3"); anchor=$(median3 "$a1" "$a2" "$a3")
row "control API throughput" "$ours req/s" "$anchor req/s" "$(ratio "$ours" "$anchor")" "≥ 0.5"

read -r ours_median ours_p99 < <("$client" latency "$helper_port" /status 2000 "$token")
read -r anchor_median anchor_p99 < <("$client" latency "$nginx_port" /status 2000 "$token")
row "status latency, median" "$ours_median µs" "$anchor_median µs" "$(ratio "$ours_median" "$anchor_median")" "-"
row "status latency, p99" "$ours_p99 µs" "$anchor_p99 µs" "$(ratio "$ours_p99" "$anchor_p99")" "≤ 2"

# --- status with the readiness probe: sing-box's /version answers
standin_port=$("$client" free-port)
printf 'http 200 %s\nwait\n' "$standin_port" >"$work/probe.conf"
printf '{"singBoxPath":"%s","configPath":"%s","workingDirectory":"%s","logPath":"","resultFilePath":"","apiAddress":"http://127.0.0.1:%s","apiSecret":"s3cret"}' \
  "$B/quarry-sing-box-standin" "$work/probe.conf" "$work" "$standin_port" >"$work/probe.json"
curl -sf -o /dev/null -H "X-Quarry-Helper-Token: $token" --data-binary "@$work/probe.json" "http://127.0.0.1:$helper_port/start"
for _ in $(seq 1 100); do [ -f "$work/probe.conf.port" ] && break; sleep 0.05; done
read -r ours_median _ < <("$client" latency "$helper_port" /status 500 "$token")
read -r anchor_median _ < <("$client" latency "$standin_port" /version 500 "$token" fresh)
row "status with probe, median" "$ours_median µs" "$anchor_median µs" "$(ratio "$ours_median" "$anchor_median")" "≤ 2"
curl -sf -o /dev/null -X POST -H "X-Quarry-Helper-Token: $token" "http://127.0.0.1:$helper_port/stop?force=1"

# --- capture: 1,000,000 lines of 80 bytes into the log file
lines=1000000; [ -n "$quick" ] && lines=200000
printf 'flood %s 80\nwait\n' "$lines" >"$work/flood.conf"
printf '{"singBoxPath":"%s","configPath":"%s","workingDirectory":"%s","logPath":"%s","resultFilePath":"","apiAddress":"http://127.0.0.1:1","apiSecret":null}' \
  "$B/quarry-sing-box-standin" "$work/flood.conf" "$work" "$work/capture.log" >"$work/flood.json"
bytes=$((lines * 81))
ours_s=$("$client" capture "$helper_port" "$token" "$work/flood.json" "$work/capture.log" "$bytes")
printf 'flood %s 80\n' "$lines" >"$work/flood-once.conf"
hyperfine -N --runs 5 --export-csv "$work/cat.csv" -n cat \
  "bash -c '\"$B/quarry-sing-box-standin\" run -c \"$work/flood-once.conf\" | cat > \"$work/cat.log\"'" >/dev/null
anchor_s=$(awk -F, 'NR == 2 { print $4 }' "$work/cat.csv")
ours_mb=$(awk -v b="$bytes" -v s="$ours_s" 'BEGIN { printf "%.0f", b / s / 1e6 }')
anchor_mb=$(awk -v b="$bytes" -v s="$anchor_s" 'BEGIN { printf "%.0f", b / s / 1e6 }')
row "capture throughput" "$ours_mb MB/s" "$anchor_mb MB/s" "$(ratio "$ours_mb" "$anchor_mb")" "≥ 0.5"
kill -KILL -- "-$helper_pid" 2>/dev/null || true
kill -KILL -- "-$(cat "$work/nginx/nginx.pid")" 2>/dev/null || pkill -KILL -f "$work/nginx/nginx.conf" || true
sleep 0.2

# --- start to first answer
runs=20; [ -n "$quick" ] && runs=5
ours=$("$client" first-answer "$helper_port" "$token" "$runs" -- "${helper_cmd[@]}")
anchor=$("$client" first-answer "$nginx_port" "$token" "$runs" -- "${nginx_cmd[@]}")
row "start to first answer" "$ours µs" "$anchor µs" "$(ratio "$ours" "$anchor")" "≤ 1"

# --- idle cost: memory after the start, CPU and wake-ups over 60 s beside a live client
idle=60; [ -n "$quick" ] && idle=5
start_bg "$B/quarry-test-child" sleep 600000; client_pid=$started
start_bg "${helper_cmd[@]}" --parent-pid "$client_pid"; helper_pid=$started
wait_ping "$helper_port"
sleep 1
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kib=$(awk '/VmRSS/ { print $2 }' "/proc/$helper_pid/status")
# Every context switch of every thread counts as a wake-up.
switches() { cat /proc/"$1"/task/*/status | awk '/^(non)?voluntary_ctxt_switches/ { n += $2 } END { print n }'; }
before=$(ticks "$helper_pid"); switched=$(switches "$helper_pid")
sleep "$idle"
after=$(ticks "$helper_pid"); switched=$(( $(switches "$helper_pid") - switched ))
cpu=$(awk -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }')
wakeups=$(awk -v n="$switched" -v s="$idle" 'BEGIN { printf "%.1f", n * 60 / s }')
row "idle resident memory" "$(awk -v k="$rss_kib" 'BEGIN { printf "%.1f MiB", k / 1024 }')" "-" "-" "≤ 8 MiB"
row "idle CPU over ${idle} s" "$cpu s" "-" "-" "≤ 0.05 s"
row "idle wake-ups per minute (all threads, over ${idle} s)" "$wakeups" "-" "-" "≤ 1"
kill -KILL -- "-$client_pid" 2>/dev/null || true
for _ in $(seq 1 40); do kill -0 "$helper_pid" 2>/dev/null || break; sleep 0.05; done

# --- update: a 200 MB archive into an empty installation, beside unzip.
# hyperfine measures one command's runs after the other's; here each round
# runs ours and unzip once each, alternately (round 0 warms up and is not
# counted), so that both meet the same page cache and the same other load,
# and the figures are the medians over the rounds.
mkdir -p "$root/build/bench" "$work/tmp"
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { printf "%.3f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
update_row() {  # update_row <label> <archive> <target> [archive kind]
  local label=$1 archive=$2 target=$3
  [ -f "$archive" ] || "$B/quarry-bench-archive" "$archive" ${4:-}
  local runs=7; [ -n "$quick" ] && runs=2
  local -A cmd=(
    [ours]="bash -c 'mkdir $work/install && exec $B/quarry-helper --quarry-update --archive $archive --target $work/install'"
    [unzip]="bash -c 'mkdir $work/unzip && exec unzip -qo $archive -d $work/unzip'"
  )
  : >"$work/ours.times"; : >"$work/unzip.times"
  for round in $(seq 0 "$runs"); do
    for which in ours unzip; do
      TMPDIR=$work/tmp hyperfine -N --runs 1 --export-csv "$work/one.csv" \
        --prepare "rm -rf $work/install $work/unzip" -n "$which" "${cmd[$which]}" >/dev/null
      [ "$round" -eq 0 ] || awk -F, 'NR == 2 { print $4 }' "$work/one.csv" >>"$work/$which.times"
    done
  done
  local ours anchor
  ours=$(median "$work/ours.times")
  anchor=$(median "$work/unzip.times")
  row "$label" "$ours s" "$anchor s" "$(ratio "$ours" "$anchor")" "$target"
  rm -rf "$work/install" "$work/unzip"
}
update_row "update, 200 MB / 5,000 files" "$root/build/bench/portable-5000.zip" "≤ 0.5"
update_row "update, 200 MB half-random / 2,000 files" "$root/build/bench/portable-half-random.zip" "≤ 0.7" half-random
update_row "update, 200 MB half-random / 5,000 files of 0.5–128 KiB" \
  "$root/build/bench/portable-small-half-random.zip" "≤ 0.5" small-half-random

# --- durability: the same update with its flushes turned off (fsync,
# fdatasync and syncfs made no-ops by a preload library, as the updater ran
# before it flushed anything), beside unzip, the three alternating round by
# round; and the flushes one update makes, counted with strace.
durable_rows() {
  local archive=$root/build/bench/portable-5000.zip runs=7
  [ -n "$quick" ] && runs=2
  local -A cmd=(
    [durable]="bash -c 'mkdir $work/install && exec $B/quarry-helper --quarry-update --archive $archive --target $work/install'"
    [unflushed]="bash -c 'mkdir $work/install && LD_PRELOAD=$B/libquarry-no-flush.so exec $B/quarry-helper --quarry-update --archive $archive --target $work/install'"
    [unzip]="bash -c 'mkdir $work/unzip && exec unzip -qo $archive -d $work/unzip'"
    [unzip_sync]="bash -c 'mkdir $work/unzip && unzip -qo $archive -d $work/unzip && exec sync -f $work/unzip'"
  )
  : >"$work/durable.times"; : >"$work/unflushed.times"; : >"$work/unzip.times"; : >"$work/unzip_sync.times"
  for round in $(seq 0 "$runs"); do
    for which in durable unflushed unzip unzip_sync; do
      TMPDIR=$work/tmp hyperfine -N --runs 1 --export-csv "$work/one.csv" \
        --prepare "rm -rf $work/install $work/unzip" -n "$which" "${cmd[$which]}" >/dev/null
      [ "$round" -eq 0 ] || awk -F, 'NR == 2 { print $4 }' "$work/one.csv" >>"$work/$which.times"
    done
  done
  local durable unflushed anchor synced flushes
  durable=$(median "$work/durable.times")
  unflushed=$(median "$work/unflushed.times")
  anchor=$(median "$work/unzip.times")
  synced=$(median "$work/unzip_sync.times")
  rm -rf "$work/install" && mkdir "$work/install"
  TMPDIR=$work/tmp strace -f -c -e trace=fsync,fdatasync,syncfs -o "$work/flushes.txt" \
    "$B/quarry-helper" --quarry-update --archive "$archive" --target "$work/install"
  flushes=$(awk '$NF ~ /^(fsync|fdatasync|syncfs)$/ { n += $4 } END { print n + 0 }' "$work/flushes.txt")
  row "durable update, 200 MB / 5,000 files, vs without flushes" "$durable s" "$unflushed s" \
    "$(ratio "$durable" "$unflushed")" "≤ 1.5 (stretch 1.2)"
  row "durable update, vs unzip" "$durable s" "$anchor s" "$(ratio "$durable" "$anchor")" "≤ 0.5"
  # unzip's files are not durable when it exits; with a syncfs after it
  # they are, as the update's are.
  row "durable update, vs unzip then sync -f" "$durable s" "$synced s" "$(ratio "$durable" "$synced")" "-"
  row "flushes per update, 200 MB / 5,000 files" "$flushes" "-" "-" "-"
  rm -rf "$work/install" "$work/unzip"
}
durable_rows
# --- a wide tree: 5,000 directories and 20,000 small files, beside unzip,
# and the most descriptors the updater held at once (sampled from
# /proc/<pid>/fd as fast as bash can list it, without a fork per sample),
# against the usual limit of 1,024 under which it runs.
update_row "update, 5,000 directories / 20,000 small files" "$root/build/bench/wide-tree.zip" "≤ 1" wide-tree
peak=0
rm -rf "$work/install"; mkdir "$work/install"
( ulimit -n 1024; TMPDIR=$work/tmp exec "$B/quarry-helper" --quarry-update --archive "$root/build/bench/wide-tree.zip" \
  --target "$work/install" ) & updater=$!
while kill -0 "$updater" 2>/dev/null; do
  fds=(/proc/"$updater"/fd/*)
  [ "${#fds[@]}" -gt "$peak" ] && peak=${#fds[@]}
done
wait "$updater"
row "update, wide tree: peak descriptors" "$peak" "-" "-" "≤ 1024"
rm -rf "$work/install"

# --- a signed update: the same 5,000-file archive signed with minisign (the
# test key built into quarry-helper-signed), against the unsigned update of
# the same build, against unzip, and what it adds against minisign's own
# check of the same signature and against BLAKE2b-512 of the archive alone
# (coreutils' b2sum: what hashing it alone costs), all in one hyperfine run.
archive=$root/build/bench/portable-5000.zip
minisign -S -s "$B/test-keys/first.key" -m "$archive" -x "$work/portable-5000.zip.minisig" >/dev/null
runs=5; [ -n "$quick" ] && runs=2
TMPDIR=$work/tmp hyperfine -N --warmup 1 --runs "$runs" --export-csv "$work/signed.csv" \
  --prepare "rm -rf $work/install $work/unzip" \
  -n signed "bash -c 'mkdir $work/install && exec $B/quarry-helper-signed --quarry-update --archive $archive --signature $work/portable-5000.zip.minisig --target $work/install'" \
  -n unsigned "bash -c 'mkdir $work/install && exec $B/quarry-helper --quarry-update --archive $archive --target $work/install'" \
  -n unzip "bash -c 'mkdir $work/unzip && exec unzip -qo $archive -d $work/unzip'" \
  -n minisign "minisign -Vq -p $B/test-keys/first.pub -m $archive -x $work/portable-5000.zip.minisig" \
  -n b2sum "b2sum $archive" >/dev/null
signed=$(awk -F, '$1 == "signed" { printf "%.3f", $4 }' "$work/signed.csv")
unsigned=$(awk -F, '$1 == "unsigned" { printf "%.3f", $4 }' "$work/signed.csv")
anchor=$(awk -F, '$1 == "unzip" { printf "%.3f", $4 }' "$work/signed.csv")
minisign_check=$(awk -F, '$1 == "minisign" { printf "%.3f", $4 }' "$work/signed.csv")
hash_alone=$(awk -F, '$1 == "b2sum" { printf "%.3f", $4 }' "$work/signed.csv")
added=$(awk -v s="$signed" -v u="$unsigned" 'BEGIN { printf "%.3f", s - u }')
row "signature check (added time), vs minisign -V" "$added s" "$minisign_check s" "$(ratio "$added" "$minisign_check")" "≤ 1.1"
row "signature check (added time), vs b2sum" "$added s" "$hash_alone s" "$(ratio "$added" "$hash_alone")" "≤ 1.1"
# The signed update reads the archive once into a private copy (hashed on
# the way) and installs from that copy: the ratio below is that whole cost.
row "signed update, vs unsigned" "$signed s" "$unsigned s" "$(ratio "$signed" "$unsigned")" "≤ 1.3"
row "signed update, vs unzip" "$signed s" "$anchor s" "$(ratio "$signed" "$anchor")" "≤ 0.5"
rm -rf "$work/install" "$work/unzip"

# --- binary size
strip -o "$work/quarry-helper.stripped" "$B/quarry-helper"
size_of() { awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.2f MiB", b / 1048576 }'; }
row "binary size, Linux" "$(size_of "$work/quarry-helper.stripped")" "-" "-" "≤ 2.5 MiB"
exe=$root/build/windows-release/quarry-helper.exe
if [ -f "$exe" ]; then
  x86_64-w64-mingw32-strip -o "$work/quarry-helper.exe" "$exe"
  row "binary size, Windows" "$(size_of "$work/quarry-helper.exe")" "-" "-" "≤ 2.5 MiB"
fi

# --- micro-benchmarks of the hot pure functions
echo
"$B/quarry_micro_bench" --benchmark_min_time=$([ -n "$quick" ] && echo 0.05 || echo 0.5) 2>/dev/null

# The table again, as Markdown, for docs/performance.md.
{
  echo "| Figure | Ours | Anchor | Ratio | Target |"
  echo "|---|---|---|---|---|"
  for r in "${rows[@]}"; do echo "| ${r//|/ | } |"; done
} >"$root/build/bench/results.md"
echo
echo "Table written to build/bench/results.md"

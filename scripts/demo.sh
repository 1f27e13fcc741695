#!/bin/bash
# The main job, live: builds quarry-helper for Linux and Windows, then runs
# the Linux build as the elevated helper on a free port with a fresh token
# and drives it over its control API: sing-box (the project's stand-in)
# started, its startup lines and readiness polled, stopped, and the helper
# shut down. Every request and answer is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target quarry-helper quarry-sing-box-standin
cmake --preset windows-release >/dev/null
cmake --build --preset windows-release --target quarry-helper

demo="$root/build/demo-helper"
rm -rf "$demo"
mkdir -p "$demo/sing-box" "$demo/tmp"
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
api_port=$((20000 + RANDOM % 20000))

# sing-box's configuration, for the stand-in: a few startup lines (one with
# colour codes, one on stderr), its API on api_port, then it runs.
cat > "$demo/sing-box/config.json" <<CONF
out \e[32mINFO\e[0m sing-box started
err WARN using the demo configuration
sleep 800
http 200 $api_port
out INFO [api] listening on 127.0.0.1:$api_port
wait
CONF

call() {  # call METHOD PATH [BODY]
  echo ">>> $1 $2${3:+ $3}"
  if [ -n "${3:-}" ]; then
    curl -s -X "$1" -H "X-Quarry-Helper-Token: $token" -H 'Content-Type: application/json' \
      --data "$3" "http://127.0.0.1:$port$2"
  else
    curl -s -X "$1" -H "X-Quarry-Helper-Token: $token" "http://127.0.0.1:$port$2"
  fi
  echo
}

# The token goes in a launch request file (deleted once read), not on the
# command line; the helper follows this script's process.
for attempt in 1 2 3 4 5; do
  port=$((40000 + RANDOM % 20000))
  expires=$(date -u -d '+60 seconds' +%Y-%m-%dT%H:%M:%SZ)
  printf '{"port":%d,"token":"%s","parentPid":%d,"expiresAtUtc":"%s"}' "$port" "$token" $$ "$expires" \
    > "$demo/request.json"
  echo "\$ quarry-helper --quarry-elevated-helper --request-file $demo/request.json"
  TMPDIR="$demo/tmp" build/linux-release/quarry-helper --quarry-elevated-helper \
    --request-file "$demo/request.json" &
  helper=$!
  for _ in $(seq 50); do
    curl -s -o /dev/null -H "X-Quarry-Helper-Token: $token" "http://127.0.0.1:$port/ping" && break
    kill -0 "$helper" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$helper" 2>/dev/null && break
  echo "port $port: $(cat "$demo/tmp/quarry-helper-error.log" 2>/dev/null); trying another"
done
echo "helper running as pid $helper on 127.0.0.1:$port"
echo

echo ">>> GET /ping without the token"
curl -s -i "http://127.0.0.1:$port/ping" | head -1
call GET /ping
call GET /status
start=$(printf '{"singBoxPath":"%s","configPath":"%s","workingDirectory":"%s","logPath":"%s","resultFilePath":"%s","apiAddress":"http://127.0.0.1:%d","apiSecret":null}' \
  "$root/build/linux-release/quarry-sing-box-standin" "$demo/sing-box/config.json" "$demo/sing-box" \
  "$demo/sing-box/sing-box.log" "$demo/sing-box/start-result.json" "$api_port")
call POST /start "$start"
seen=0
for _ in 1 2 3 4 5 6; do
  answer=$(curl -s -H "X-Quarry-Helper-Token: $token" "http://127.0.0.1:$port/status?afterStartupLogSequence=$seen")
  echo ">>> GET /status?afterStartupLogSequence=$seen"
  echo "$answer"
  last=$(grep -o '"sequence":[0-9]*' <<<"$answer" | tail -1 | cut -d: -f2 || true)
  [ -n "$last" ] && seen=$last
  grep -q '"apiReady":true' <<<"$answer" && break
  sleep 0.3
done
call POST "/stop?force=1"
call GET /status
call POST /shutdown
wait "$helper" && code=0 || code=$?
echo "helper exit code: $code"
echo
echo "--- sing-box.log"
cat "$demo/sing-box/sing-box.log"
echo "--- start-result.json"
cat "$demo/sing-box/start-result.json"; echo

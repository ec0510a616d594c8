#!/usr/bin/env bash
# Latency of GET /api/config (wrk, p50 and p99) while four identifications of long files are
# under way, against the same with the service idle. The fake recognition service answers at
# once, so the load is the server's own: ffprobe/ffmpeg children and the signature work.
set -euo pipefail
source "$(dirname "$0")/common.sh"
duration="${BENCH_WRK_SECONDS:-10}"

# Four 10-minute MP3 files.
ffmpeg -v error -f lavfi -i "sine=f=440:d=600" -f lavfi -i "anoisesrc=d=600:a=0.05" \
  -filter_complex amix=inputs=2 -c:a libmp3lame -b:a 192k "$scratch/long0.mp3"
for i in 1 2 3; do cp "$scratch/long0.mp3" "$scratch/long$i.mp3"; done

start_fake

# wrk's latency percentile ($2: 50 or 99) in ms from its --latency report in file $1.
percentile_ms() {
  awk -v p="$2%" '$1 == p {
    v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
    if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000
    print v; exit }' "$1"
}

measure() {
  wrk -t1 -c4 -d"${duration}s" --latency "http://127.0.0.1:$PORT/api/config" > "$scratch/wrk.$1"
  if grep -q "Non-2xx\|Socket errors" "$scratch/wrk.$1" || [ -z "$(percentile_ms "$scratch/wrk.$1" 99)" ]; then
    cat "$scratch/wrk.$1" >&2
    echo "responsiveness: the $1 run had errors" >&2
    exit 1
  fi
}

# Runs wrk ($1: name of the run) while four identification loops, each of its own long
# file, are kept busy; sets done_count.
measure_busy() {
  local loops=() stop_file="$scratch/stop.$1"
  for i in 0 1 2 3; do
    (
      body="{\"file_path\": \"$scratch/long$i.mp3\", \"start_sec\": 300, \"duration_sec\": 10}"
      n=0
      while [ ! -e "$stop_file" ]; do
        post /api/identify "$body" > /dev/null
        n=$((n + 1))
      done
      echo "$n" > "$scratch/identified.$1.$i"
    ) &
    loops+=($!)
  done
  sleep 1  # let the four get under way
  measure "$1"
  touch "$stop_file"
  local p; for p in "${loops[@]}"; do wait "$p" || echo "identify loop $p ended with $?" >&2; done
  done_count=$(cat "$scratch"/identified."$1".* | awk '{s += $1} END {print s}')
}

start_server --recognition-url "$FAKE_URL" --recognition-interval-ms 0
measure idle
measure_busy busy
busy_count=$done_count
kill "$SERVER_PID"
wait "$SERVER_PID" 2>/dev/null || true

# Diagnostic: the same with ffprobe and ffmpeg run at a lower CPU priority (through wrappers
# first on the server's PATH), to tell CPU contention from the children apart from time the
# server's own loop is held.
mkdir -p "$scratch/nice"
for tool in ffprobe ffmpeg; do
  printf '#!/bin/sh\nexec nice -n 19 %s "$@"\n' "$(command -v $tool)" > "$scratch/nice/$tool"
  chmod +x "$scratch/nice/$tool"
done
PATH="$scratch/nice:$PATH" start_server --recognition-url "$FAKE_URL" --recognition-interval-ms 0
measure_busy niced
niced_count=$done_count
niced99=$(percentile_ms "$scratch/wrk.niced" 99)

idle50=$(percentile_ms "$scratch/wrk.idle" 50)
idle99=$(percentile_ms "$scratch/wrk.idle" 99)
busy50=$(percentile_ms "$scratch/wrk.busy" 50)
busy99=$(percentile_ms "$scratch/wrk.busy" 99)
echo "responsiveness: $busy_count identifications finished during the ${duration}s busy run"
report_ratio "GET /api/config p50, 4 identifying" "$busy50" "$idle50" ms -
report_ratio "GET /api/config p99, 4 identifying" "$busy99" "$idle99" ms -
report_value "GET /api/config p99, 4 identifying" "$busy99" ms 10
echo "diagnostic: with ffprobe/ffmpeg at nice 19, p99 $niced99 ms ($niced_count identifications)"

#!/usr/bin/env bash
# Latency of GET /api/config (wrk, p50 and p99) while four identifications of 10-minute files
# loop, against the machine's floor measured in the same run: the same probes against the
# idle server while four loops of the identification's bare ffprobe + ffmpeg commands run as
# separate processes (at the children's CPU priority). The fake recognition service answers
# at once, so what the busy run adds to the floor is the server's own work. Floor and busy
# runs alternate; the figures are their medians.
set -euo pipefail
source "$(dirname "$0")/common.sh"
duration="${BENCH_WRK_SECONDS:-10}"
rounds="${BENCH_RESPONSIVENESS_ROUNDS:-3}"

# Four 10-minute MP3 files.
ffmpeg -v error -f lavfi -i "sine=f=440:d=600" -f lavfi -i "anoisesrc=d=600:a=0.05" \
  -filter_complex amix=inputs=2 -c:a libmp3lame -b:a 192k "$scratch/long0.mp3"
for i in 1 2 3; do cp "$scratch/long0.mp3" "$scratch/long$i.mp3"; done

start_fake
start_server --recognition-url "$FAKE_URL" --recognition-interval-ms 0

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

# One loop ($2: index) of what an identification of long$2.mp3 runs, until $1 exists.
bare_loop() {
  local stop_file="$1" song="$scratch/long$2.mp3" n=0
  while [ ! -e "$stop_file" ]; do
    nice -n 10 ffprobe -v error -show_entries format=duration \
      -of default=noprint_wrappers=1:nokey=1 "file:$song" > /dev/null 2>&1
    nice -n 10 ffmpeg -y -i "file:$song" -ss 300 -t 10 -c:a libmp3lame \
      "file:$song.bare_clip.mp3" > /dev/null 2>&1
    rm -f "$song.bare_clip.mp3"
    n=$((n + 1))
  done
  echo "$n"
}

identify_loop() {
  local stop_file="$1" n=0
  local body="{\"file_path\": \"$scratch/long$2.mp3\", \"start_sec\": 300, \"duration_sec\": 10}"
  while [ ! -e "$stop_file" ]; do
    post /api/identify "$body" > /dev/null
    n=$((n + 1))
  done
  echo "$n"
}

# Runs wrk (run $2) while four loops of $1 (bare_loop or identify_loop) are kept busy.
measure_under() {
  local loop="$1" run="$2" loops=() stop_file="$scratch/stop.$2"
  for i in 0 1 2 3; do
    "$loop" "$stop_file" "$i" > "$scratch/count.$run.$i" &
    loops+=($!)
  done
  sleep 1  # let the four get under way
  measure "$run"
  touch "$stop_file"
  local p; for p in "${loops[@]}"; do wait "$p" || echo "loop $p ended with $?" >&2; done
}

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

measure idle
for r in $(seq "$rounds"); do
  measure_under bare_loop "floor$r"
  measure_under identify_loop "busy$r"
done

figure() {  # $1: run prefix, $2: percentile
  for r in $(seq "$rounds"); do percentile_ms "$scratch/wrk.$1$r" "$2"; done | median
}
floor50=$(figure floor 50); floor99=$(figure floor 99)
busy50=$(figure busy 50); busy99=$(figure busy 99)
identified=$(cat "$scratch"/count.busy* | awk '{s += $1} END {print s}')
bare=$(cat "$scratch"/count.floor* | awk '{s += $1} END {print s}')
echo "responsiveness: medians of $rounds alternating ${duration}s runs;" \
  "$identified identifications and $bare bare ffprobe+ffmpeg rounds finished"
echo "responsiveness: idle p50 $(percentile_ms "$scratch/wrk.idle" 50) ms, p99 $(percentile_ms "$scratch/wrk.idle" 99) ms"
report_ratio "GET /api/config p50, 4 identifying" "$busy50" "$floor50" ms -
report_ratio "GET /api/config p99, 4 identifying" "$busy99" "$floor99" ms 1.5

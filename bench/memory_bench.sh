#!/usr/bin/env bash
# Peak resident size of tunvera-server (its own pages; ffprobe/ffmpeg children are separate
# processes and not counted) when idle, and during eight concurrent identifications.
set -euo pipefail
source "$(dirname "$0")/common.sh"

ffmpeg -v error -f lavfi -i "sine=f=440:d=240" -f lavfi -i "anoisesrc=d=240:a=0.05" \
  -filter_complex amix=inputs=2 -c:a libmp3lame -b:a 192k "$scratch/song0.mp3"
for i in $(seq 1 7); do cp "$scratch/song0.mp3" "$scratch/song$i.mp3"; done

start_fake
start_server --recognition-url "$FAKE_URL" --recognition-interval-ms 0

# Idle: started, front page and settings served once.
curl -s -o /dev/null "http://127.0.0.1:$PORT/"
curl -s -o /dev/null "http://127.0.0.1:$PORT/api/config"
sleep 0.5
idle_kb=$(peak_rss_kb "$SERVER_PID")

# Eight at once, three rounds, with the clip window from the whole file's length.
for round in 1 2 3; do
  reqs=()
  for i in $(seq 0 7); do
    post /api/identify "{\"file_path\": \"$scratch/song$i.mp3\", \"start_sec\": 100, \"duration_sec\": 20}" \
      > "$scratch/status.$i" &
    reqs+=($!)
  done
  wait "${reqs[@]}"
  for i in $(seq 0 7); do
    [ "$(cat "$scratch/status.$i")" = 200 ] || { echo "memory: identify answered $(cat "$scratch/status.$i")" >&2; exit 1; }
  done
done
busy_kb=$(peak_rss_kb "$SERVER_PID")

report_value "peak RSS idle" "$(awk -v k="$idle_kb" 'BEGIN {print k / 1024}')" MB 30
report_value "peak RSS, 8 identifying at once" "$(awk -v k="$busy_kb" 'BEGIN {print k / 1024}')" MB 60

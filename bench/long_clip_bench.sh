#!/usr/bin/env bash
# One identification with a clip length of 1,200 s (a 21-minute file): the longest wait of
# GET /api/config probes sent one after another while it runs, and how much the server's
# peak resident size grows (its own pages; the ffmpeg child is not counted).
set -euo pipefail
source "$(dirname "$0")/common.sh"

song="$scratch/long.mp3"
ffmpeg -v error -f lavfi -i "sine=f=440:d=1260" -f lavfi -i "anoisesrc=d=1260:a=0.05" \
  -filter_complex amix=inputs=2 -c:a libmp3lame -b:a 128k "$song"

start_fake
start_server --recognition-url "$FAKE_URL" --recognition-interval-ms 0
curl -s -o /dev/null "http://127.0.0.1:$PORT/"
curl -s -o /dev/null "http://127.0.0.1:$PORT/api/config"
sleep 0.5
before_kb=$(peak_rss_kb "$SERVER_PID")

post /api/identify "{\"file_path\": \"$song\", \"start_sec\": 0, \"duration_sec\": 1200}" \
  > "$scratch/status" &
identify=$!
: > "$scratch/waits"
while kill -0 "$identify" 2>/dev/null; do
  curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$PORT/api/config" >> "$scratch/waits"
done
wait "$identify"
[ "$(cat "$scratch/status")" = 200 ] || { echo "long clip: identify answered $(cat "$scratch/status")" >&2; exit 1; }
after_kb=$(peak_rss_kb "$SERVER_PID")

probes=$(wc -l < "$scratch/waits")
longest=$(sort -g "$scratch/waits" | tail -1 | awk '{print $1 * 1000}')
echo "long clip: $probes probes during the identification"
report_value "1,200 s clip: longest request wait" "$longest" ms 50
report_value "1,200 s clip: peak RSS growth" "$(awk -v a="$after_kb" -v b="$before_kb" 'BEGIN {print (a - b) / 1024}')" MB 20

#!/usr/bin/env bash
# One identification with a clip length of 1,200 s (a 21-minute file): the longest wait of
# GET /api/config probes sent one after another while it runs, and how much the server's
# peak resident size grows (its own pages; the ffmpeg child is not counted). For scale, the
# same probes against the idle server while the identification's bare ffmpeg command runs
# as a separate process (the machine's own floor, measured in the same run).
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

# Sends probes one after another while process $1 runs; their times in seconds go to $2.
probe_while() {
  : > "$2"
  while kill -0 "$1" 2>/dev/null; do
    curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$PORT/api/config" >> "$2"
  done
}
# "p50 p99 max" in ms of the times in $1.
spread_ms() {
  sort -g "$1" | awk '{v[NR] = $1 * 1000} END {
    i = int(NR * 0.99); if (i < 1) i = 1
    printf "%.1f %.1f %.1f", v[int((NR + 1) / 2)], v[i], v[NR] }'
}

nice -n 10 ffmpeg -v error -y -i "file:$song" -ss 0 -t 1200 -c:a libmp3lame "file:$scratch/bare.mp3" &
bare=$!
probe_while "$bare" "$scratch/floor"
wait "$bare"
rm -f "$scratch/bare.mp3"

post /api/identify "{\"file_path\": \"$song\", \"start_sec\": 0, \"duration_sec\": 1200}" \
  > "$scratch/status" &
identify=$!
probe_while "$identify" "$scratch/waits"
wait "$identify"
[ "$(cat "$scratch/status")" = 200 ] || { echo "long clip: identify answered $(cat "$scratch/status")" >&2; exit 1; }
after_kb=$(peak_rss_kb "$SERVER_PID")

read -r f50 f99 fmax <<< "$(spread_ms "$scratch/floor")"
read -r w50 w99 wmax <<< "$(spread_ms "$scratch/waits")"
echo "long clip: $(wc -l < "$scratch/waits") probes during the identification (p50 $w50, p99 $w99 ms);" \
  "$(wc -l < "$scratch/floor") during the bare ffmpeg (p50 $f50, p99 $f99, longest $fmax ms)"
report_ratio "1,200 s clip: longest request wait" "$wmax" "$fmax" ms -
report_value "1,200 s clip: longest request wait" "$wmax" ms 50
report_value "1,200 s clip: peak RSS growth" "$(awk -v a="$after_kb" -v b="$before_kb" 'BEGIN {print (a - b) / 1024}')" MB 20

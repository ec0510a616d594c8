#!/usr/bin/env bash
# One identification of a 4-minute MP3 through tunvera-server (the fake recognition service
# answering at once), against the same ffprobe and ffmpeg commands run bare from a shell
# script. Both sides start a shell per run (the served side also curl), medians of
# alternating runs.
set -euo pipefail
source "$(dirname "$0")/common.sh"
runs="${BENCH_IDENTIFY_RUNS:-15}"

song="$scratch/four minutes.mp3"
ffmpeg -v error -f lavfi -i "sine=f=440:d=240" -f lavfi -i "anoisesrc=d=240:a=0.05" \
  -filter_complex amix=inputs=2 -c:a libmp3lame -b:a 192k "$song"

start_fake
start_server --recognition-url "$FAKE_URL" --recognition-interval-ms 0

body="$(jq -cn --arg p "$song" '{file_path: $p, start_sec: 15, duration_sec: 10}')"
printf '%s' "$body" > "$scratch/identify.json"
cat > "$scratch/identify.sh" <<SCRIPT
curl -s -f -o /dev/null -X POST -H 'Content-Type: application/json' \
  --data-binary @'$scratch/identify.json' 'http://127.0.0.1:$PORT/api/identify'
SCRIPT

# What the service runs for this file, without the service.
cat > "$scratch/bare.sh" <<SCRIPT
ffprobe -v error -show_entries format=duration -of default=noprint_wrappers=1:nokey=1 \
  'file:$song' > /dev/null 2>&1
ffmpeg -y -i 'file:$song' -ss 15 -t 10 -c:a libmp3lame 'file:$song.temp_snippet.mp3' \
  > /dev/null 2>&1
rm -f '$song.temp_snippet.mp3'
SCRIPT

# The identification must really have run its whole way (fake: no match).
answer="$(curl -s -X POST -H 'Content-Type: application/json' --data-binary "$body" \
  "http://127.0.0.1:$PORT/api/identify")"
if [ "$(jq -r '.message' <<< "$answer")" != "Not recognized" ]; then
  echo "bench: unexpected identification answer: $answer" >&2
  exit 1
fi

# Alternating runs, so that a busy machine weighs on both sides alike; medians of each.
now_ns() { date +%s%N; }
for _ in 1 2; do sh "$scratch/identify.sh"; sh "$scratch/bare.sh"; done  # warm caches
: > "$scratch/served.ms"
: > "$scratch/bare.ms"
for _ in $(seq "$runs"); do
  t0=$(now_ns); sh "$scratch/identify.sh"; t1=$(now_ns)
  sh "$scratch/bare.sh"; t2=$(now_ns)
  echo $(( (t1 - t0) / 1000 )) >> "$scratch/served.ms"
  echo $(( (t2 - t1) / 1000 )) >> "$scratch/bare.ms"
done
median_ms() { sort -n "$1" | awk '{v[NR] = $1} END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m / 1000}'; }
served=$(median_ms "$scratch/served.ms")
bare=$(median_ms "$scratch/bare.ms")
if [ -e "$song.temp_snippet.mp3" ]; then
  echo "bench: a clip was left behind" >&2
  exit 1
fi
report_ratio "identify, 4-minute MP3" "$served" "$bare" ms 1.2

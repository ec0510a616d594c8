#!/usr/bin/env bash
# Reading the tags of 5,000 MP3 files through POST /api/read-tags in chunks of 250, as the
# page asks after a scan, against the same reads in-process (library_bench --read-tags);
# meanwhile GET /api/config is probed back to back and its slowest answer is reported.
set -euo pipefail
source "$(dirname "$0")/common.sh"
count="${BENCH_TAG_FILES:-5000}"
chunk=250

ffmpeg -v error -f lavfi -i "sine=f=440:d=4" -c:a libmp3lame -b:a 64k -id3v2_version 3 \
  -metadata title="A Title" -metadata artist="An Artist" -metadata album="An Album" \
  "$scratch/one.mp3"
mkdir "$scratch/lib"
for i in $(seq "$count"); do cp "$scratch/one.mp3" "$scratch/lib/track$i.mp3"; done
find "$scratch/lib" -name '*.mp3' | split -l "$chunk" - "$scratch/chunk."
for f in "$scratch"/chunk.*; do jq -R . < "$f" | jq -cs '{files: .}' > "$f.json"; done

baseline_ms=$("$build/library_bench" --read-tags "$scratch/lib")

start_server
# One client each, on kept-alive connections, as the page's fetches are: a process per request
# would measure process starts on the two cores rather than the service. The probe asks at
# most 50 times a second.
for _ in $(seq 2000); do
  printf 'url = "http://127.0.0.1:%s/api/config"\noutput = "/dev/null"\n' "$PORT"
done > "$scratch/probe.conf"
sep=''
for f in "$scratch"/chunk.*.json; do
  printf '%surl = "http://127.0.0.1:%s/api/read-tags"\nrequest = "POST"\n' "$sep" "$PORT"
  printf 'header = "Content-Type: application/json"\ndata-binary = "@%s"\n' "$f"
  printf 'output = "%s.reply"\nwrite-out = "%%{http_code}\\n"\n' "$f"
  sep=$'next\n'
done > "$scratch/read.conf"
# Written to the unbuffered stderr, so that the probe's lines survive its kill.
curl -s --rate 50/s -w '%{stderr}%{time_total}\n' -K "$scratch/probe.conf" 2> "$scratch/probes" &
prober=$!
sleep 0.3
start=$(date +%s%N)
curl -s -K "$scratch/read.conf" > "$scratch/codes"
end=$(date +%s%N)
kill "$prober" 2>/dev/null || true
wait "$prober" 2>/dev/null || true
for f in "$scratch"/chunk.*.json; do
  if ! grep -q '"title":"A Title"' "$f.reply"; then
    echo "read-tags: chunk $f was not answered with its tags" >&2
    exit 1
  fi
done
if grep -qv '^200$' "$scratch/codes"; then
  echo "read-tags: a chunk was refused: $(sort -u "$scratch/codes" | tr '\n' ' ')" >&2
  exit 1
fi

total_ms=$(( (end - start) / 1000000 ))
worst_ms=$(sort -g "$scratch/probes" | tail -1 | awk '{print $1 * 1000}')
probes=$(wc -l < "$scratch/probes")
report_ratio "read tags of $count files" "$total_ms" "$baseline_ms" ms -
report_value "read tags of $count files" "$total_ms" ms 2000
report_value "slowest of $probes requests meanwhile" "$worst_ms" ms 50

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
probe() {
  while [ ! -e "$scratch/read.done" ]; do
    curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$PORT/api/config"
  done > "$scratch/probes"
}
probe &
prober=$!
sleep 0.3
start=$(date +%s%N)
for f in "$scratch"/chunk.*.json; do
  code=$(curl -s -o "$scratch/reply" -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    --data-binary "@$f" "http://127.0.0.1:$PORT/api/read-tags")
  if [ "$code" != 200 ] || ! grep -q '"title":"A Title"' "$scratch/reply"; then
    echo "read-tags: chunk $f answered $code" >&2
    exit 1
  fi
done
end=$(date +%s%N)
touch "$scratch/read.done"
wait "$prober"

total_ms=$(( (end - start) / 1000000 ))
worst_ms=$(sort -g "$scratch/probes" | tail -1 | awk '{print $1 * 1000}')
probes=$(wc -l < "$scratch/probes")
report_ratio "read tags of $count files" "$total_ms" "$baseline_ms" ms -
report_value "read tags of $count files" "$total_ms" ms 2000
report_value "slowest of $probes requests meanwhile" "$worst_ms" ms 50

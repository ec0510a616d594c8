#!/usr/bin/env bash
# Scan of a tree of 20,000 files in 2,000 folders (a quarter of them MP3) through POST
# /api/scan, against `find DIR -iname '*.mp3'` on the same tree. Both run as one process
# each (curl for the scan), timed by hyperfine after warm-up so the tree is in the page cache.
set -euo pipefail
source "$(dirname "$0")/common.sh"

tree="$scratch/tree"
# 100 top folders x 19 subfolders + the 100 themselves + 1 root ~ 2,000 folders, 10 files each.
for top in $(seq -w 0 99); do
  for sub in $(seq -w 0 19); do
    d="$tree/artist_$top/album_$sub"
    [ "$sub" = 00 ] && d="$tree/artist_$top"
    mkdir -p "$d"
    (cd "$d" && touch "01 Track.mp3" "02 Track.MP3" "03 cover.jpg" "04 notes.txt" "05 a.flac" \
      "06 b.m4a" "07 c.mp3.bak" "08 d.ogg" "09 e.wav" "10 f.cue")
  done
done
folders=$(find "$tree" -type d | wc -l)
files=$(find "$tree" -type f | wc -l)
mp3=$(find "$tree" -iname '*.mp3' | wc -l)

start_server
body="{\"folder_path\": \"$tree\", \"include_subfolders\": true}"
listed=$(curl -s -X POST -H 'Content-Type: application/json' --data-binary "$body" \
  "http://127.0.0.1:$PORT/api/scan" | jq '.files | length')
if [ "$listed" != "$mp3" ]; then
  echo "scan: listed $listed files, find found $mp3" >&2
  exit 1
fi

printf '%s' "$body" > "$scratch/body.json"
hyperfine -N --warmup 3 --min-runs 20 --export-json "$scratch/scan.json" \
  "curl -s -o /dev/null -X POST -H Content-Type:application/json --data-binary @$scratch/body.json http://127.0.0.1:$PORT/api/scan" \
  "find $tree -iname *.mp3" \
  > "$scratch/hyperfine.out" 2>&1 < /dev/null || { cat "$scratch/hyperfine.out"; exit 1; }
scan_ms=$(hyperfine_mean_ms "$scratch/scan.json" 0)
find_ms=$(hyperfine_mean_ms "$scratch/scan.json" 1)
echo "scan tree: $files files in $folders folders, $mp3 MP3"
report_ratio "scan (POST /api/scan vs find)" "$scan_ms" "$find_ms" ms 1.5

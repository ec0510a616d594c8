#!/usr/bin/env bash
# tunvera-signature on a 4-minute MP3 (the recognizer's way: its middle 12 s decoded,
# resampled and signed) against ffmpeg decoding the same file to 16 kHz mono PCM. Both are a
# fresh process per run; medians of alternating runs.
set -euo pipefail
source "$(dirname "$0")/common.sh"
runs="${BENCH_SIGNATURE_RUNS:-15}"

song="$scratch/four minutes.mp3"
ffmpeg -v error -f lavfi -i "sine=f=440:d=240" -f lavfi -i "anoisesrc=d=240:a=0.05" \
  -filter_complex amix=inputs=2 -c:a libmp3lame -b:a 192k "$song"
tool="$build/tunvera-signature"

now_ns() { date +%s%N; }
sign() { "$tool" "$song" > /dev/null; }
decode() { ffmpeg -v error -y -i "file:$song" -ac 1 -ar 16000 -f s16le "$scratch/out.pcm"; }
for _ in 1 2; do sign; decode; done  # warm caches
: > "$scratch/sign.us"
: > "$scratch/decode.us"
for _ in $(seq "$runs"); do
  t0=$(now_ns); sign; t1=$(now_ns); decode; t2=$(now_ns)
  echo $(( (t1 - t0) / 1000 )) >> "$scratch/sign.us"
  echo $(( (t2 - t1) / 1000 )) >> "$scratch/decode.us"
done
median_ms() { sort -n "$1" | awk '{v[NR] = $1} END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m / 1000}'; }
report_ratio "tunvera-signature, 4-minute MP3" "$(median_ms "$scratch/sign.us")" \
  "$(median_ms "$scratch/decode.us")" ms 0.15

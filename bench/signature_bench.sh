#!/usr/bin/env bash
# tunvera-signature on a 4-minute MP3 (the recognizer's way: its middle 12 s decoded,
# resampled and signed) against ffmpeg decoding the same file to 16 kHz mono PCM. Both are a
# fresh process per run; medians of alternating runs, in wall-clock time (the target) and in
# CPU time (user + system), which a loaded machine inflates less.
set -euo pipefail
source "$(dirname "$0")/common.sh"
runs="${BENCH_SIGNATURE_RUNS:-15}"

song="$scratch/four minutes.mp3"
ffmpeg -v error -f lavfi -i "sine=f=440:d=240" -f lavfi -i "anoisesrc=d=240:a=0.05" \
  -filter_complex amix=inputs=2 -c:a libmp3lame -b:a 192k "$song"
tool="$build/tunvera-signature"

# Runs its arguments, appending wall-clock and CPU milliseconds to $1.wall and $1.cpu (bash's
# own timing: no extra process on either side).
TIMEFORMAT='%3R %3U %3S'
timed() {
  local out="$1"; shift
  { time "$@" 2> /dev/null; } 2> "$scratch/time"
  awk '{print $1 * 1000}' "$scratch/time" >> "$out.wall"
  awk '{print ($2 + $3) * 1000}' "$scratch/time" >> "$out.cpu"
}
sign() { timed "$scratch/sign" "$tool" "$song" > /dev/null; }
decode() { timed "$scratch/decode" ffmpeg -v error -y -i "file:$song" -ac 1 -ar 16000 -f s16le "$scratch/out.pcm"; }
for _ in 1 2; do sign; decode; done  # warm caches
rm -f "$scratch"/sign.* "$scratch"/decode.*
for _ in $(seq "$runs"); do sign; decode; done
median() { sort -g "$1" | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
report_ratio "tunvera-signature, 4-minute MP3" "$(median "$scratch/sign.wall")" \
  "$(median "$scratch/decode.wall")" ms 0.15
report_ratio "  the same in CPU time" "$(median "$scratch/sign.cpu")" "$(median "$scratch/decode.cpu")" ms -

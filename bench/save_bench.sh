#!/usr/bin/env bash
# Saving a 10 MB MP3 into another folder (copy + tag, no cover) through POST /api/save,
# against `cp -p` of the same file. Prints the median time of each and their ratio.
# Usage: bench/save_bench.sh [path/to/tunvera-server] [runs]
set -euo pipefail

server_bin=${1:-${TUNVERA_SERVER:-build/tunvera-server}}
runs=${2:-7}
[[ -x $server_bin ]] || { echo "tunvera-server not found at $server_bin" >&2; exit 2; }

work=$(mktemp -d)
server_pid=
cleanup() {
    [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/src" "$work/cp" "$work/save" "$work/home"
# 640 s at 128 kbit/s: about 10 MB.
ffmpeg -loglevel error -y -f lavfi -i "sine=frequency=440:duration=640" -c:a libmp3lame \
    -b:a 128k "$work/src/in.mp3"
size=$(stat -c %s "$work/src/in.mp3")

HOME="$work/home" "$server_bin" --port 0 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
port=
for _ in $(seq 200); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.out")
    [[ -n $port ]] && break
    sleep 0.05
done
[[ -n $port ]] || { echo "server did not start" >&2; cat "$work/server.err" >&2; exit 1; }

now_ns() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Warm the page cache so that both sides read the source from memory.
cat "$work/src/in.mp3" >/dev/null

cp_times=()
save_times=()
for i in $(seq "$runs"); do
    start=$(now_ns)
    cp -p "$work/src/in.mp3" "$work/cp/copy_$i.mp3"
    cp_times+=($(($(now_ns) - start)))

    body=$(printf '{"file_path":"%s","title":"Run %d","artist":"Bench","album":"Bench",'\
'"coverart_url":"","format_str":"{artist} - {title}","output_dir":"%s","delete_original":false}' \
        "$work/src/in.mp3" "$i" "$work/save")
    start=$(now_ns)
    reply=$(curl -s -X POST -H 'Content-Type: application/json' --data "$body" \
        "http://127.0.0.1:$port/api/save")
    save_times+=($(($(now_ns) - start)))
    [[ $reply == *'"success":true'* ]] || { echo "save failed: $reply" >&2; exit 1; }
done

cp_ms=$(printf '%s\n' "${cp_times[@]}" | median)
save_ms=$(printf '%s\n' "${save_times[@]}" | median)
awk -v c="$cp_ms" -v s="$save_ms" -v n="$runs" -v b="$size" 'BEGIN {
    printf "file: %.1f MB, runs: %d\n", b / 1e6, n
    printf "cp -p:  %.2f ms (median)\n", c / 1e6
    printf "save:   %.2f ms (median, over HTTP)\n", s / 1e6
    printf "ratio:  %.2f (target <= 1.5)\n", s / c
}'

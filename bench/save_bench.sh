#!/usr/bin/env bash
# Saving a 10 MB MP3 into another folder (copy + tag, no cover) through POST /api/save,
# against the fastest durable copy of the same file (bench/durable_copy: copy_file_range,
# then fsync of the file and of its folder), run by turns. Prints the median of each and
# their ratio.
# Usage: bench/save_bench.sh [path/to/tunvera-server] [runs]
set -euo pipefail

server_bin=${1:-${TUNVERA_SERVER:-build/tunvera-server}}
runs=${2:-15}
[[ -x $server_bin ]] || { echo "tunvera-server not found at $server_bin" >&2; exit 2; }
copy_bin=$(dirname "$server_bin")/durable_copy
[[ -x $copy_bin ]] || { echo "durable_copy not found at $copy_bin" >&2; exit 2; }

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

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Warm the page cache so that both sides read the source from memory.
cat "$work/src/in.mp3" >/dev/null

# Each side times itself, leaving out the start of its process: durable_copy prints its
# own time, curl its transfer time (connection, request, the save, reply).
copy_once() {
    cp_times+=("$("$copy_bin" "$work/src/in.mp3" "$work/cp/copy_$1.mp3")")
}

save_once() {
    local i=$1
    body=$(printf '{"file_path":"%s","title":"Run %d","artist":"Bench","album":"Bench",'\
'"coverart_url":"","format_str":"{artist} - {title}","output_dir":"%s","delete_original":false}' \
        "$work/src/in.mp3" "$i" "$work/save")
    reply=$(curl -s -X POST -H 'Content-Type: application/json' --data "$body" \
        -w '\n%{time_total}' "http://127.0.0.1:$port/api/save")
    save_times+=("${reply##*$'\n'}")
    [[ $reply == *'"success":true'* ]] || { echo "save failed: $reply" >&2; exit 1; }
}

cp_times=()
save_times=()
copy_once 0  # a first round of each, not counted
save_once 0
cp_times=()
save_times=()
for i in $(seq "$runs"); do
    # By turns, each first every other run, so that load drifts reach both alike.
    if ((i % 2)); then
        copy_once "$i"
        save_once "$i"
    else
        save_once "$i"
        copy_once "$i"
    fi
done

cp_ms=$(printf '%s\n' "${cp_times[@]}" | median)
save_ms=$(printf '%s\n' "${save_times[@]}" | median)
awk -v c="$cp_ms" -v s="$save_ms" -v n="$runs" -v b="$size" 'BEGIN {
    printf "file: %.1f MB, runs: %d\n", b / 1e6, n
    printf "durable copy: %.2f ms (median; copy_file_range + fsync of file and folder)\n", c * 1e3
    printf "save:         %.2f ms (median, over HTTP)\n", s * 1e3
    r = s / c
    printf "%-34s %10.2f ms  baseline %10.2f ms  ratio %5.2f  target <= 1.2: %s\n", \
        "save of 10 MB into another folder", s * 1e3, c * 1e3, r, (r <= 1.2 ? "met" : "NOT met")
}'

#!/usr/bin/env bash
# Saving 1,000 files into folders from the template ("{artist}/{album}/{track} {title}" with
# the layout option: 50 artists, 4 albums each) against saving the same files flat into one
# folder ("{artist} - {title}"), through POST /api/save on one server, by turns. Prints the
# total of each side and their ratio.
# Usage: bench/layout_bench.sh [path/to/tunvera-server] [files]
set -euo pipefail

source "$(dirname "$0")/common.sh"
server_bin=${1:-${TUNVERA_SERVER:-$server_bin}}
files=${2:-1000}
[[ -x $server_bin ]] || { echo "tunvera-server not found at $server_bin" >&2; exit 2; }

work=$scratch
mkdir -p "$work/src" "$work/flat" "$work/tree"
# 5 s at 128 kbit/s: about 80 kB, a short song's worth of tag work per file.
ffmpeg -loglevel error -y -f lavfi -i "sine=frequency=440:duration=5" -c:a libmp3lame \
    -b:a 128k "$work/src/in.mp3"

start_server
port=$PORT
cat "$work/src/in.mp3" >/dev/null

# One request; prints curl's transfer time (connection, request, the save, reply).
save_once() {
    local body=$1 reply
    reply=$(curl -s -X POST -H 'Content-Type: application/json' --data "$body" \
        -w '\n%{time_total}' "http://127.0.0.1:$port/api/save")
    [[ $reply == *'"success":true'* ]] || { echo "save failed: $reply" >&2; exit 1; }
    echo "${reply##*$'\n'}"
}

body_for() {
    local i=$1 layout=$2 template=$3 out=$4
    printf '{"file_path":"%s","title":"Song %d","artist":"Artist %d","album":"Album %d",'\
'"coverart_url":"","format_str":"%s","output_dir":"%s","delete_original":false,'\
'"track":"%d","layout":%s}' \
        "$work/src/in.mp3" "$i" $((i % 50)) $((i % 4)) "$template" "$out" $((i % 12 + 1)) "$layout"
}

flat_total=0
tree_total=0
for i in $(seq "$files"); do
    flat_body=$(body_for "$i" false '{artist} - {title}' "$work/flat")
    tree_body=$(body_for "$i" true '{artist}/{album}/{track} {title}' "$work/tree")
    # By turns, each first every other file, so that load drifts reach both alike.
    if ((i % 2)); then
        f=$(save_once "$flat_body")
        t=$(save_once "$tree_body")
    else
        t=$(save_once "$tree_body")
        f=$(save_once "$flat_body")
    fi
    flat_total=$(awk -v a="$flat_total" -v b="$f" 'BEGIN {print a + b}')
    tree_total=$(awk -v a="$tree_total" -v b="$t" 'BEGIN {print a + b}')
done

saved_flat=$(find "$work/flat" -type f -name '*.mp3' | wc -l)
saved_tree=$(find "$work/tree" -type f -name '*.mp3' | wc -l)
folders=$(find "$work/tree" -mindepth 1 -type d | wc -l)
[[ $saved_flat == "$files" && $saved_tree == "$files" ]] ||
    { echo "expected $files files on each side, got $saved_flat and $saved_tree" >&2; exit 1; }

awk -v f="$flat_total" -v t="$tree_total" -v n="$files" -v d="$folders" 'BEGIN {
    printf "files: %d, folders made: %d\n", n, d
    r = t / f
    printf "%-34s %10.1f ms  baseline %10.1f ms  ratio %5.2f  target <= 1.2: %s\n", \
        "save of 1,000 files into folders", t * 1e3, f * 1e3, r, (r <= 1.2 ? "met" : "NOT met")
}'

# Shared by the shell benchmarks: where things are, starting the server and the fake
# recognition service, reading a process's memory, and printing one figure.
# shellcheck shell=bash
bench_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$bench_dir/.." && pwd)"
build="${TUNVERA_BENCH_BUILD:-$root/build-bench}"
server_bin="$build/tunvera-server"
fake_bin="$build/bench_fake_recognition"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/tunvera-bench-XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# Starts the fake recognition service; sets FAKE_URL.
start_fake() {
  mkfifo "$scratch/fake.in"
  "$fake_bin" < "$scratch/fake.in" > "$scratch/fake.out" &
  pids+=($!)
  exec {fake_fd}> "$scratch/fake.in"  # held open: the fake serves until it closes
  for _ in $(seq 100); do
    FAKE_URL="$(head -1 "$scratch/fake.out" 2>/dev/null || true)"
    [ -n "$FAKE_URL" ] && return 0
    sleep 0.05
  done
  echo "bench: the fake recognition service did not start" >&2
  exit 1
}

# Starts tunvera-server with its own HOME; sets SERVER_PID and PORT. Extra args go to it.
start_server() {
  mkdir -p "$scratch/home"
  rm -f "$scratch/server.out"  # a port left from an earlier server must not be read
  HOME="$scratch/home" XDG_CONFIG_HOME="" "$server_bin" --port 0 "$@" \
    > "$scratch/server.out" 2> "$scratch/server.err" &
  SERVER_PID=$!
  pids+=("$SERVER_PID")
  for _ in $(seq 200); do
    PORT="$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$scratch/server.out")"
    [ -n "$PORT" ] && return 0
    sleep 0.05
  done
  echo "bench: tunvera-server did not start" >&2
  exit 1
}

# POSTs a JSON body to the server.
post() {
  curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    --data-binary "$2" "http://127.0.0.1:$PORT$1"
}

# Peak resident size of one process (its own pages only; children are not counted), in kB.
peak_rss_kb() {
  awk '/^VmHWM:/ {print $2}' "/proc/$1/status"
}

# Mean run time in ms of hyperfine's command number $2 in its JSON export $1.
hyperfine_mean_ms() {
  jq -r ".results[$2].mean * 1000" "$1"
}

# Prints one figure: name, measured, baseline, unit, target ratio (or "-").
report_ratio() {
  local name="$1" value="$2" baseline="$3" unit="$4" target="$5"
  awk -v n="$name" -v v="$value" -v b="$baseline" -v u="$unit" -v t="$target" 'BEGIN {
    r = v / b
    verdict = (t == "-") ? "" : (r <= t ? "  target <= " t ": met" : "  target <= " t ": NOT met")
    printf "%-34s %10.2f %s  baseline %10.2f %s  ratio %5.2f%s\n", n, v, u, b, u, r, verdict
  }'
}

# Prints one figure against an absolute target: name, measured, unit, target.
report_value() {
  awk -v n="$1" -v v="$2" -v u="$3" -v t="$4" 'BEGIN {
    printf "%-34s %10.2f %s  target <= %s %s: %s\n", n, v, u, t, u, (v <= t ? "met" : "NOT met")
  }'
}

#!/usr/bin/env bash
# Starts the real application under Xvfb, checks its window and page, closes it like a user.
set -euo pipefail
# The application's port is fixed: the test runs in a network namespace of its own, so it
# neither meets nor disturbs anything else on 127.0.0.1:8123 (another run, a real Tunvera).
# Its loopback is brought up with ip(8), which a minimal system may lack.
if [ -z "${TUNVERA_OWN_NETWORK:-}" ] && command -v ip >/dev/null; then
  for way in "unshare -n" "unshare -rn"; do
    if $way true 2>/dev/null; then
      exec env TUNVERA_OWN_NETWORK=1 $way bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
    fi
  done
fi
# Without one the test would take the user's own 8123 (a running Tunvera there would meet
# it), so it skips; CTest counts status 77 as a skip.
if [ -z "${TUNVERA_OWN_NETWORK:-}" ]; then
  if command -v ip >/dev/null; then
    echo "SKIP: no network namespace can be made here (unshare -n and unshare -rn fail), and the test never takes this machine's port 8123"
  else
    echo "SKIP: ip(8) is missing (Debian's iproute2), which brings up the test's own network, and the test never takes this machine's port 8123"
  fi
  exit 77
fi
app=$1
helper=$2
artifacts=${3:-$(dirname "$app")/test-artifacts}
mkdir -p "$artifacts"
home=$(mktemp -d)
xvfb_pid=
app_pid=
holder_pid=
trap 'kill $app_pid $holder_pid $xvfb_pid 2>/dev/null || true; rm -rf "$home"' EXIT

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=$display
# The helper exits 2 while the display is not up yet, 1 once it answers (no such window).
for _ in $(seq 50); do
  status=0
  "$helper" nothing hints >/dev/null 2>&1 || status=$?
  [ $status -ne 2 ] && break
  sleep 0.1
done

HOME=$home XDG_CONFIG_HOME= XDG_DATA_HOME= "$app" >"$home/out.txt" 2>"$home/err.txt" &
app_pid=$!

# The page asks for the settings when it loads, which creates the settings file.
settings=$home/.config/Tunvera/config.json
for _ in $(seq 300); do [ -f "$settings" ] && break; sleep 0.1; done
[ -f "$settings" ] || { echo "the page never loaded"; cat "$home/err.txt"; exit 1; }

hints=$("$helper" Tunvera hints)
echo "$hints"
grep -q "min 800 600" <<<"$hints" || { echo "minimum size is not 800x600"; exit 1; }
grep -q "size 1000 800" <<<"$hints" || { echo "initial size is not 1000x800"; exit 1; }
sleep 1
ffmpeg -loglevel error -y -f x11grab -video_size 1280x1024 -i "$display" -frames:v 1 \
  "$artifacts/window-1000x800.png" || echo "no screenshot taken"

# A second start finds its own running window: it brings it forward and exits 0, no dialog.
"$helper" Tunvera unfocus
"$helper" Tunvera focused && { echo "the window kept the focus"; exit 1; }
second_status=0
HOME=$home timeout 20 "$app" >"$home/out2.txt" 2>"$home/err2.txt" || second_status=$?
[ $second_status -eq 0 ] || { echo "a second start exited with status $second_status"; cat "$home/err2.txt"; exit 1; }
if "$helper" "Tunvera cannot start" hints >/dev/null 2>&1; then echo "a dialog for a second start"; exit 1; fi
for _ in $(seq 50); do grep -q "brought this window forward" "$home/err.txt" && break; sleep 0.1; done
grep -q "brought this window forward" "$home/err.txt" || { echo "the first start was not asked to present its window"; cat "$home/err.txt"; exit 1; }
for _ in $(seq 50); do "$helper" Tunvera focused && break; sleep 0.1; done
"$helper" Tunvera focused || { echo "the window did not come forward"; exit 1; }

"$helper" Tunvera close
for _ in $(seq 50); do kill -0 $app_pid 2>/dev/null || break; sleep 0.1; done
if kill -0 $app_pid 2>/dev/null; then echo "the process did not exit after the window closed"; exit 1; fi
wait $app_pid || { echo "exit status $?"; exit 1; }

# Another program holds the port: a start says so in a dialog and exits non-zero. $1 names
# the case, $2 the text the message must hold; the holder runs meanwhile.
taken_port_start() {
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8123) 2>/dev/null && break; sleep 0.1; done
  HOME=$home "$app" >"$home/out3.txt" 2>"$home/err3.txt" &
  local pid=$! status=0
  for _ in $(seq 100); do "$helper" "Tunvera cannot start" hints >/dev/null 2>&1 && break; sleep 0.1; done
  "$helper" "Tunvera cannot start" close || { echo "$1: no error dialog"; kill $pid; cat "$home/err3.txt"; exit 1; }
  wait $pid || status=$?
  [ $status -ne 0 ] || { echo "$1: the start exited with status 0"; exit 1; }
  grep -qF "$2" "$home/err3.txt" || { echo "$1: the message does not say \"$2\""; cat "$home/err3.txt"; exit 1; }
  grep -qF "ss -ltnp 'sport = :8123'" "$home/err3.txt" || { echo "$1: no way to find the program"; exit 1; }
  kill $holder_pid 2>/dev/null || true
  wait $holder_pid 2>/dev/null || true
}

python3 -m http.server 8123 --bind 127.0.0.1 --directory "$home" >/dev/null 2>&1 &
holder_pid=$!
taken_port_start "a web server on the port" "port 8123 on 127.0.0.1, where its service listens, is taken by another program"

# A listener that never answers: which program it is cannot be told.
python3 -c 'import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 8123)); s.listen(8); time.sleep(600)' &
holder_pid=$!
taken_port_start "a silent listener on the port" "Is Tunvera already running?"
echo "window smoke test passed"

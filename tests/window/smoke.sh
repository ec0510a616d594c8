#!/usr/bin/env bash
# Starts the real application under Xvfb, checks its window and page, closes it like a user.
set -euo pipefail
app=$1
helper=$2
artifacts=${3:-$(dirname "$app")/test-artifacts}
mkdir -p "$artifacts"
home=$(mktemp -d)
xvfb_pid=
app_pid=
trap 'kill $app_pid $xvfb_pid 2>/dev/null || true; rm -rf "$home"' EXIT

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

# A second instance finds the port taken: it says so in a dialog and exits non-zero.
HOME=$home "$app" >"$home/out2.txt" 2>"$home/err2.txt" &
second_pid=$!
for _ in $(seq 100); do "$helper" "Tunvera cannot start" hints >/dev/null 2>&1 && break; sleep 0.1; done
"$helper" "Tunvera cannot start" close || { echo "no error dialog for a taken port"; kill $second_pid; exit 1; }
second_status=0
wait $second_pid || second_status=$?
[ $second_status -ne 0 ] || { echo "a second instance exited with status 0"; exit 1; }
grep -q "8123" "$home/err2.txt" || { echo "the error does not name the port"; exit 1; }

"$helper" Tunvera close
for _ in $(seq 50); do kill -0 $app_pid 2>/dev/null || break; sleep 0.1; done
if kill -0 $app_pid 2>/dev/null; then echo "the process did not exit after the window closed"; exit 1; fi
wait $app_pid || { echo "exit status $?"; exit 1; }
echo "window smoke test passed"

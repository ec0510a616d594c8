#!/usr/bin/env bash
# A start without a desktop session (a server, a container, a plain console) says what to do
# instead and makes nothing: no settings, library, journal or window data in the home folder.
set -euo pipefail
app=$1
home=$(mktemp -d)
out=$(mktemp)
trap 'rm -rf "$home" "$out"' EXIT
status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME \
  -u XDG_CACHE_HOME HOME="$home" "$app" >"$out" 2>&1 || status=$?
said=$(cat "$out")
echo "$said"
[ "$status" -eq 1 ] || { echo "exit status $status, not 1"; exit 1; }
grep -qF "needs a desktop session" <<<"$said" || { echo "the message does not name the desktop session"; exit 1; }
grep -qF "tunvera-server" <<<"$said" || { echo "the message does not name tunvera-server"; exit 1; }
grep -qiF "cannot open display" <<<"$said" && { echo "the window toolkit was started"; exit 1; }
made=$(find "$home" -mindepth 1)
[ -z "$made" ] || { echo "made in the home folder:"; echo "$made"; exit 1; }
echo "a start without a desktop made nothing"

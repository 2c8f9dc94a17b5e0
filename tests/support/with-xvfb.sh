#!/usr/bin/env bash
# Runs one command on a private Xvfb display big enough for a 1280 x 720 window,
# and stops that server by its PID. Xvfb picks a free display number itself
# (-displayfd), so tests running in parallel never collide. -noreset: the server
# would otherwise reset, refusing connections for a moment, whenever a test
# closes its last connection.
set -u
tmp=$(mktemp -d)
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1600x1000x24 3>"$tmp/display" 2>"$tmp/log" &
pid=$!
cleanup() {
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
for _ in $(seq 100); do
  grep -q '^[0-9][0-9]*$' "$tmp/display" 2>/dev/null && break
  sleep 0.1
done
n=$(head -n1 "$tmp/display" 2>/dev/null)
if [ -z "$n" ]; then
  echo "Xvfb did not start:" >&2
  cat "$tmp/log" >&2
  exit 1
fi
export DISPLAY=":$n"
export XDG_SESSION_TYPE=x11
unset WAYLAND_DISPLAY
"$@"

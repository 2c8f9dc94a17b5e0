#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with its own unlocked keyring daemon
# (Secret Service), in a throw-away HOME. Everything it starts is stopped by PID.
set -u
if [ -z "${PILSAR_IN_DBUS_SESSION:-}" ]; then
  exec timeout -k 5 90 dbus-run-session -- env PILSAR_IN_DBUS_SESSION=1 "$0" "$@"
fi

home=$(mktemp -d)
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

# A throw-away password creates and unlocks the login keyring (an empty one would
# make the daemon ask a prompter, which has no display here).
echo -n "pilsar-test" | gnome-keyring-daemon --foreground --unlock --components=secrets >"$home/keyring.log" 2>&1 &
daemon=$!

cleanup() {
  kill "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT

ready=0
for _ in $(seq 1 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    ready=1
    break
  fi
  kill -0 "$daemon" 2>/dev/null || break
  sleep 0.05
done
if [ "$ready" != 1 ]; then
  echo "secret service did not start:" >&2
  cat "$home/keyring.log" >&2
  exit 1
fi

"$@"

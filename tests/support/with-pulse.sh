#!/bin/sh
# Runs one command beside a private PulseAudio server with two null sinks, so ALSA's
# "pulse" plugin gives real capture and playback devices without a sound card.
#   voice_a  - a sink whose monitor is a capture source ("voice_a.monitor")
#   voice_b  - a second sink, monitored the same way
# ALSA names for them come from an .asoundrc in the private HOME:
#   pilsar_a_out, pilsar_a_in, pilsar_b_out, pilsar_b_in.
# The server is stopped by its own PID when the command ends.
set -u
tmp=$(mktemp -d "${TMPDIR:-/tmp}/pilsar-pulse.XXXXXX") || exit 1
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/config" \
  XDG_CACHE_HOME="$tmp/cache" XDG_DATA_HOME="$tmp/data" PULSE_RUNTIME_PATH="$tmp/run/pulse" \
  PULSE_STATE_PATH="$tmp/state"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$PULSE_STATE_PATH"
chmod 700 "$XDG_RUNTIME_DIR"
export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"

pcm() {
  printf 'pcm.%s {\n  type pulse\n  device "%s"\n  hint { show on description "%s" }\n}\n' "$1" "$2" "$3"
}
{
  pcm pilsar_a_out voice_a "Test sink A"
  pcm pilsar_a_in voice_a.monitor "Test source A"
  pcm pilsar_b_out voice_b "Test sink B"
  pcm pilsar_b_in voice_b.monitor "Test source B"
  printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n'
} >"$HOME/.asoundrc"

pulseaudio -n --daemonize=no --system=no --exit-idle-time=-1 --disallow-exit=yes \
  --use-pid-file=no --log-target=stderr --log-level=error \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$PULSE_RUNTIME_PATH/native" \
  -L "module-null-sink sink_name=voice_a rate=48000 channels=2" \
  -L "module-null-sink sink_name=voice_b rate=48000 channels=2" \
  -L "module-always-sink" >"$tmp/pulse.log" 2>&1 &
pid=$!

keepers=""
stop() {
  for k in $keepers; do kill "$k" 2>/dev/null; done
  kill "$pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap stop EXIT INT TERM

i=0
until pactl info >/dev/null 2>&1; do
  i=$((i + 1))
  if [ "$i" -gt 100 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "with-pulse: the sound server did not start" >&2
    cat "$tmp/pulse.log" >&2
    exit 1
  fi
  sleep 0.05
done
pactl set-default-sink voice_b >/dev/null 2>&1
pactl set-default-source voice_a.monitor >/dev/null 2>&1

# An idle null sink renders in two-second blocks, and new streams stall that long.
# A low-latency stream of silence into each sink brings them down to 10 ms first.
for sink in voice_a voice_b; do
  pacat -p --latency-msec=10 --device="$sink" </dev/zero >/dev/null 2>&1 &
  keepers="$keepers $!"
done
i=0
settled() {
  pactl list sinks 2>/dev/null | awk '$1 == "Latency:" && $2 < 100000 { n++ } END { exit !(n >= 2) }'
}
until settled; do
  i=$((i + 1))
  if [ "$i" -gt 100 ]; then
    echo "with-pulse: the sinks did not settle" >&2
    exit 1
  fi
  sleep 0.05
done

"$@"

#!/usr/bin/env bash
# Starts the local test services on loopback, prints their test accounts,
# points a command at them and stops them when the command ends:
#
#   scripts/local-services.sh [COMMAND [ARGS...]]
#
# The command gets PILSAR_AUTH_URL, PILSAR_WEB_URL, PILSAR_AVATAR_URL and
# SSL_CERT_FILE (the local test authorities, used instead of the system's).
# Without a command the services run until Ctrl-C, and print what to export to
# point other clients at them. The programs must be built (scripts/run.sh
# builds them). Each run keeps its state and logs in its own directory under
# build/local-services/, removed when it stops, so several runs can coexist.
#
# Each service has a start_* function that starts it through start_service
# (in the background, waiting for its "ready=1" line) and exports what it
# offers; one trap stops them all. A program that takes --watch-pid is given
# this script's pid, so it also stops when the script is killed outright.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PILSAR_BUILD_DIR:-$root/build}
mkdir -p "$build/local-services"
state=$(mktemp -d "$build/local-services/run.XXXXXX")
trusted=$state/trusted-cas.pem  # every service's CA, for SSL_CERT_FILE
: >"$trusted"

pids=()
stop_services() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$state"
}
trap stop_services EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# fact LOG KEY: the value of the first "KEY=value" line of a service's output.
fact() { sed -n "s/^$2=//p" "$1" | head -n 1; }

# start_service NAME LOG PROGRAM ARGS...: starts it, waits up to 20 s for "ready=1".
start_service() {
  local name=$1 log=$2 program=$3
  shift 3
  if [ ! -x "$program" ]; then
    echo "local-services: $program is missing; build it first (scripts/run.sh does)" >&2
    exit 1
  fi
  "$program" "$@" >"$log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  local tries=0
  until grep -qx 'ready=1' "$log"; do
    if ! kill -0 "$pid" 2>/dev/null || [ $tries -ge 200 ]; then
      echo "local-services: the $name did not start; its output:" >&2
      cat "$log" >&2
      exit 1
    fi
    tries=$((tries + 1))
    sleep 0.1
  done
}

start_account() {
  local log=$state/account.log
  start_service "account service" "$log" "$build/tests/support/local_account/pilsar-local-account" \
    --dir "$state/account" --port "${PILSAR_LOCAL_ACCOUNT_PORT:-0}" --watch-pid $$
  cat "$(fact "$log" ca_file)" >>"$trusted"
  export PILSAR_AUTH_URL PILSAR_WEB_URL PILSAR_AVATAR_URL
  PILSAR_AUTH_URL=$(fact "$log" auth_url)
  PILSAR_WEB_URL=$(fact "$log" web_url)
  PILSAR_AVATAR_URL=$(fact "$log" avatar_url)
  if [ -z "$PILSAR_AUTH_URL" ]; then
    echo "local-services: the account service printed no address" >&2
    exit 1
  fi
  # The key that signs identity certificates, for channel servers to trust.
  account_key_id=$(fact "$log" key_id)
  account_public_key=$(fact "$log" public_key)
  echo "account service  $PILSAR_AUTH_URL  (log: $log)"
  echo "  signing key    $account_key_id $account_public_key"
  echo "  test accounts (sign in with the email or the user name):"
  sed -n 's/^account=\([^ ]*\) username=\([^ ]*\) password=\([^ ]*\).*/    \1  (\2)  password: \3/p' "$log"
}

start_channel() {
  local log=$state/channel.log
  local program=$build/tests/support/local_channel/pilsar-local-channel
  if [ ! -x "$program" ]; then
    echo "local-services: $program is missing; build it first (scripts/run.sh does)" >&2
    exit 1
  fi
  "$program" --key-id "$account_key_id" --public-key "$account_public_key" --host 127.0.0.1 \
    --port "${PILSAR_LOCAL_CHANNEL_PORT:-0}" --name "Local channel" >"$log" 2>"$state/channel.err" &
  pids+=("$!")
  local tries=0
  until grep -q '^invite=' "$log"; do
    if ! kill -0 "${pids[-1]}" 2>/dev/null || [ $tries -ge 200 ]; then
      echo "local-services: the channel server did not start; its output:" >&2
      cat "$log" "$state/channel.err" >&2
      exit 1
    fi
    tries=$((tries + 1))
    sleep 0.1
  done
  PILSAR_LOCAL_INVITE=$(fact "$log" invite)
  export PILSAR_LOCAL_INVITE
  echo "channel server   $(fact "$log" address)  (log: $log)"
  echo "  invite link    $PILSAR_LOCAL_INVITE"
  echo "  (add it in the client with Add channel; the first to join owns the channel)"
}

echo "Starting the local services on 127.0.0.1:"
start_account
start_channel
export SSL_CERT_FILE=$trusted

if [ $# -eq 0 ]; then
  echo "To point another client at them:"
  echo "  export PILSAR_AUTH_URL=$PILSAR_AUTH_URL PILSAR_WEB_URL=$PILSAR_WEB_URL \\"
  echo "    PILSAR_AVATAR_URL=$PILSAR_AVATAR_URL SSL_CERT_FILE=$SSL_CERT_FILE"
  echo "Running; Ctrl-C stops them."
  # Waiting on the services themselves, so a signal is handled at once.
  status=0
  wait -n "${pids[@]}" || status=$?
  echo "local-services: a service stopped (status $status); stopping the others" >&2
  exit 1
fi
echo "They stop when $(basename "$1") exits."
status=0
"$@" || status=$?
exit $status

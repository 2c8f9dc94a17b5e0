#!/usr/bin/env bash
# The local test services on loopback, shared by every client on this machine
# and kept between runs:
#
#   scripts/local-services.sh [COMMAND [ARGS...]]
#   scripts/local-services.sh stop
#
# The first call starts the account service and a channel server, watched by
# a keeper process in the background; a later call finds them running (their
# processes and ports answer) and uses them. Each call prints the test
# accounts, their passwords and the channel's invite link, then becomes
# COMMAND, which gets PILSAR_AUTH_URL, PILSAR_WEB_URL, PILSAR_AVATAR_URL,
# PILSAR_UPDATE_URL (an address of the account service, which publishes no
# updates) and SSL_CERT_FILE (the local test authority, used instead of the
# system's). Without a command it prints what to export and waits for Ctrl-C
# (or until the services stop).
# The services stop once every command started this way has ended; "stop"
# stops them at once.
#
# Everything lives in PILSAR_LOCAL_SERVICES_DIR (default build/local-services):
# the accounts with their sessions, the channel's rooms, members, history and
# files, its certificate (so pinned fingerprints stay valid), the test
# authority, the ports used last (taken again when free), the logs, the
# record of the running services and one file per command using them.
# PILSAR_LOCAL_ACCOUNT_PORT and PILSAR_LOCAL_CHANNEL_PORT choose the ports of a
# start instead. The programs must be built (scripts/run.sh builds them);
# PILSAR_BUILD_DIR names the build (default build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
self=$root/scripts/local-services.sh
build=$(realpath -m "${PILSAR_BUILD_DIR:-$root/build}")
dir=$(realpath -m "${PILSAR_LOCAL_SERVICES_DIR:-$build/local-services}")
# Made private; an existing folder is left as it is.
(umask 077 && mkdir -p "$dir/clients")
record=$dir/services  # present while the services run
account_exe=$build/tests/support/local_account/pilsar-local-account
channel_exe=$build/tests/support/local_channel/pilsar-local-channel

# The helpers below run no other programs where bash can do the work itself: on
# a machine busy with builds each program started took 0.1-0.2 s, and a call
# that found the services running took 5 s.

# fact FILE KEY: the value of the first "KEY=value" line of a file.
fact() {
  local line
  [ -r "$1" ] || return 0
  while IFS= read -r line || [ -n "$line" ]; do
    if [[ $line == "$2="* ]]; then
      echo "${line#"$2="}"
      return 0
    fi
  done <"$1"
}

# started PID: when the process started (clock ticks since boot); empty once it is gone.
started() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 0
  # shellcheck disable=SC2086  # the fields after the name, split on purpose
  set -- ${stat##*) }
  echo "${20}"
}

# alive PID START: whether that very process runs (a reused process id has another start).
alive() { [ -n "${1:-}" ] && [ -n "${2:-}" ] && [ "$(started "$1")" = "$2" ]; }

# entry PID: the "PID START" line that names the process in the record.
entry() { echo "$1 $(started "$1")"; }

tcp_answers() { [ -n "${1:-}" ] && timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }

# udp_held PID PORT: whether the process holds a UDP socket bound to the port.
udp_held() {
  local hex inodes
  [ -n "${1:-}" ] && [ -n "${2:-}" ] || return 1
  printf -v hex ':%04X' "$2"
  inodes=$(awk -v p="$hex" '$2 ~ p"$" { print $10 }' /proc/net/udp /proc/net/udp6 2>/dev/null) || true
  [ -n "$inodes" ] || return 1
  # shellcheck disable=SC2086  # one inode a word
  holds_inode "/proc/$1/fd" $inodes
}

# holds_inode DIR INODE...: whether a file of DIR (a process's open files) has one
# of the inodes: a socket's is the one /proc/net lists. Files closed while they are
# looked at are passed over; the answer rests on the files that are there.
holds_inode() {
  local dir=$1 found want
  shift
  found=$(stat -L -c %i "$dir"/* 2>/dev/null) || true
  for want in "$@"; do
    [[ $'\n'$found$'\n' == *$'\n'$want$'\n'* ]] && return 0
  done
  return 1
}

boot_id() {
  local id=""
  { read -r id </proc/sys/kernel/random/boot_id; } 2>/dev/null || true
  echo "$id"
}

# Whether the record was written since the machine started: process ids of
# an earlier boot name other processes now.
this_boot() { [ "$(fact "$record" boot)" = "$(boot_id)" ]; }

# Whether the record names a keeper and services that run and answer on their ports.
running() {
  [ -f "$record" ] && this_boot || return 1
  local channel
  channel=$(fact "$record" channel)
  # shellcheck disable=SC2046,SC2086  # "PID START" is two words on purpose
  alive $(fact "$record" keeper) && alive $(fact "$record" account) && alive $channel &&
    tcp_answers "$(fact "$record" account_port)" && udp_held "${channel%% *}" "$(fact "$record" channel_port)"
}

# Ends whatever a stale record names that still runs, and the record.
end_recorded() {
  [ -f "$record" ] || return 0
  this_boot || { rm -f "$record" && return 0; }
  local name pid start tries
  for name in keeper account channel; do
    read -r pid start <<<"$(fact "$record" "$name")"
    if alive "$pid" "$start"; then kill "$pid" 2>/dev/null || true; fi
  done
  for name in keeper account channel; do
    read -r pid start <<<"$(fact "$record" "$name")"
    tries=0
    while alive "$pid" "$start" && [ $tries -lt 100 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
    if alive "$pid" "$start"; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  rm -f "$record"
}

lock() {
  exec 9>>"$dir/lock"
  if ! flock -w 300 9; then
    echo "local-services: $dir/lock stays taken; is another start stuck?" >&2
    exit 1
  fi
}

# ---------------------------------------------------------------- the keeper

# start_service NAME LOG READY PORT PROGRAM ARGS...: starts it in the background
# with --port PORT, then with any free port when PORT is taken; waits up to 60 s
# (a machine busy with builds starts programs slowly) for a READY line and sets
# service_pid and service (its "PID START").
start_service() {
  local name=$1 log=$2 ready=$3 port=$4 program=$5
  shift 5
  if [ ! -x "$program" ]; then
    echo "local-services: $program is missing; build it first (scripts/run.sh does)"
    return 1
  fi
  local tries
  while :; do
    : >"$log"  # emptied here, so no line of the last run counts
    "$program" "$@" --port "$port" >>"$log" 2>&1 &
    service_pid=$!
    service=$(entry "$service_pid")
    tries=0
    until grep -qs "^$ready=" "$log"; do
      # shellcheck disable=SC2086  # "PID START" is two words on purpose
      if ! alive $service || [ $tries -ge 600 ]; then break; fi
      tries=$((tries + 1))
      sleep 0.1
    done
    grep -q "^$ready=" "$log" && return 0
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    if [ "$port" != 0 ] && grep -q "cannot listen" "$log"; then
      echo "local-services: the $name's port $port is taken; it takes another one"
      port=0
      continue
    fi
    echo "local-services: the $name did not start; its output:"
    cat "$log"
    return 1
  done
}

keep() {
  exec </dev/null
  local account_pid="" channel_pid="" account="" channel=""
  stop_services() {
    local pid
    for pid in $account_pid $channel_pid; do kill "$pid" 2>/dev/null || true; done
    for pid in $account_pid $channel_pid; do wait "$pid" 2>/dev/null || true; done
    # The record is this keeper's only while it names it.
    [ "$(fact "$record" keeper)" = "$(entry $$)" ] && rm -f "$record"
    return 0
  }
  trap 'stop_services; exit 0' TERM INT HUP

  local account_port channel_port
  account_port=${PILSAR_LOCAL_ACCOUNT_PORT:-$(fact "$dir/ports" account_port)}
  channel_port=${PILSAR_LOCAL_CHANNEL_PORT:-$(fact "$dir/ports" channel_port)}
  start_service "account service" "$dir/account.log" ready "${account_port:-0}" "$account_exe" \
    --dir "$dir/account" --watch-pid $$ || { stop_services; exit 1; }
  account_pid=$service_pid
  account=$service
  local log=$dir/account.log
  local key_id public_key
  key_id=$(fact "$log" key_id)
  public_key=$(fact "$log" public_key)
  start_service "channel server" "$dir/channel.log" invite "${channel_port:-0}" "$channel_exe" \
    --key-id "$key_id" --public-key "$public_key" --host 127.0.0.1 --name "Local channel" \
    --identity "$dir/channel.identity" --data "$dir/channel" --watch-pid $$ || { stop_services; exit 1; }
  channel_pid=$service_pid
  channel=$service
  account_port=$(fact "$log" port)
  channel_port=$(fact "$dir/channel.log" address)
  channel_port=${channel_port##*:}
  printf 'account_port=%s\nchannel_port=%s\n' "$account_port" "$channel_port" >"$dir/ports"
  cp "$(fact "$log" ca_file)" "$dir/trusted-cas.pem"
  {
    echo "boot=$(boot_id)"
    echo "keeper=$(entry $$)"
    echo "account=$account"
    echo "channel=$channel"
    echo "account_port=$account_port"
    echo "channel_port=$channel_port"
    for key in auth_url web_url avatar_url update_url key_id public_key; do echo "$key=$(fact "$log" $key)"; done
    for key in address fingerprint invite; do echo "$key=$(fact "$dir/channel.log" $key)"; done
  } >"$record.tmp"
  mv "$record.tmp" "$record"

  # Every half second: a service that ended takes the other down; once no
  # command uses them (and no start is under way) they stop.
  local file pid start service
  while :; do
    sleep 0.5 &
    wait $! || true
    for service in "$account" "$channel"; do
      # shellcheck disable=SC2086  # "PID START" is two words on purpose
      if ! alive $service; then
        echo "local-services: a service ended by itself (see $dir/account.log and $dir/channel.log)"
        stop_services
        exit 1
      fi
    done
    exec 8>>"$dir/lock"
    if flock -n 8; then
      local users=0
      for file in "$dir"/clients/*; do
        [ -f "$file" ] || continue
        read -r pid start <"$file" || true
        if alive "$pid" "$start"; then users=$((users + 1)); else rm -f "$file"; fi
      done
      if [ $users -eq 0 ]; then
        # Under the lock, so no start finds them on the way out.
        stop_services
        exit 0
      fi
    fi
    exec 8>&-
  done
}

# ---------------------------------------------------------------- commands

stop_all() {
  lock
  end_recorded
  echo "local-services: stopped"
}

print_services() {
  local log=$dir/account.log
  echo "account service  $(fact "$record" auth_url)  (log: $log)"
  echo "  signing key    $(fact "$record" key_id) $(fact "$record" public_key)"
  echo "  test accounts (sign in with the email or the user name):"
  sed -n 's/^account=\([^ ]*\) username=\([^ ]*\) password=\([^ ]*\).*/    \1  (\2)  password: \3/p' "$log"
  echo "channel server   $(fact "$record" address)  (log: $dir/channel.log)"
  echo "  invite link    $(fact "$record" invite)"
  echo "  (add it in the client with Add channel; the first to join owns the channel)"
}

use_services() {
  lock
  local how="running already"
  if ! running; then
    end_recorded
    how="started"
    local keeper tries=0
    # Its own session, so a Ctrl-C meant for this command leaves it alone.
    keeper=$(setsid "$self" _keep >"$dir/keeper.log" 2>&1 9>&- & echo $!)
    local kept
    kept=$(entry "$keeper")
    until running; do
      # shellcheck disable=SC2086  # "PID START" is two words on purpose
      if ! alive $kept || [ $tries -ge 1300 ]; then
        echo "local-services: the services did not start:" >&2
        cat "$dir/keeper.log" >&2
        kill "$keeper" 2>/dev/null || true
        exit 1
      fi
      tries=$((tries + 1))
      sleep 0.1
    done
    cat "$dir/keeper.log"
  fi
  # This process stays the command (exec), so its entry counts for as long as the command runs.
  entry $$ >"$dir/clients/$$"
  exec 9>&-

  echo "Local services on 127.0.0.1 ($how; state in $dir):"
  print_services
  export PILSAR_AUTH_URL PILSAR_WEB_URL PILSAR_AVATAR_URL PILSAR_UPDATE_URL SSL_CERT_FILE PILSAR_LOCAL_INVITE
  PILSAR_AUTH_URL=$(fact "$record" auth_url)
  PILSAR_WEB_URL=$(fact "$record" web_url)
  PILSAR_AVATAR_URL=$(fact "$record" avatar_url)
  PILSAR_UPDATE_URL=$(fact "$record" update_url)
  SSL_CERT_FILE=$dir/trusted-cas.pem
  PILSAR_LOCAL_INVITE=$(fact "$record" invite)
}

# wait_for_services: waits while the services it found run; "stop", or their end
# by themselves, ends the wait and this process with it.
wait_for_services() {
  local kept nap=""
  kept=$(fact "$record" keeper)
  # Ctrl-C or a signal: the nap goes too, then the signal ends this as usual.
  ended_by() {
    [ -z "$nap" ] || kill "$nap" 2>/dev/null
    trap - "$1"
    kill -s "$1" $$
  }
  trap 'ended_by INT' INT
  trap 'ended_by TERM' TERM
  trap 'ended_by HUP' HUP
  # shellcheck disable=SC2086  # "PID START" is two words on purpose
  while alive $kept; do
    sleep 0.5 &
    nap=$!
    wait "$nap" || true
  done
  echo "local-services: the services stopped"
}

# Sourced (the tests do), it only defines its helpers.
[[ ${BASH_SOURCE[0]} == "$0" ]] || return 0

case "${1:-}" in
  _keep) keep ;;
  stop) stop_all ;;
  "")
    use_services
    echo "To point another client at them:"
    echo "  export PILSAR_AUTH_URL=$PILSAR_AUTH_URL PILSAR_WEB_URL=$PILSAR_WEB_URL \\"
    echo "    PILSAR_AVATAR_URL=$PILSAR_AVATAR_URL PILSAR_UPDATE_URL=$PILSAR_UPDATE_URL \\"
    echo "    SSL_CERT_FILE=$SSL_CERT_FILE"
    echo "They run while this waits (Ctrl-C ends it) or another client started this way runs."
    wait_for_services
    ;;
  *)
    use_services
    echo "They stop when the last client started this way exits (scripts/local-services.sh stop stops them now)."
    exec "$@"
    ;;
esac

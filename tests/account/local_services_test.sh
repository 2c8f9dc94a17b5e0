#!/usr/bin/env bash
# scripts/local-services.sh: the first call starts the services and points its
# command at them over https; a call while that command runs uses the same
# services; they stop once the last command has ended, or at "stop"; a stale
# record (services killed, a process id taken by another program) is noticed
# and they start again on the same ports, certificate and authority; two
# calls at the same moment start one set; a call alone waits until "stop".
# Whether a process holds a UDP port (how a call knows the channel server
# runs) is found however often the process's other files come and go.
# Usage: local_services_test.sh SOURCE_DIR BUILD_DIR
set -u
src=$1
export PILSAR_BUILD_DIR=$2
script=$src/scripts/local-services.sh
# shellcheck source=tests/support/shell_test.sh
. "$src/tests/support/shell_test.sh"
export PILSAR_LOCAL_SERVICES_DIR=$tmp/services
record=$PILSAR_LOCAL_SERVICES_DIR/services
before_cleanup() {
  "$script" stop >/dev/null 2>&1
  touch "$tmp/go" "$tmp/go2"
}
fact() { sed -n "s/^$2=//p" "$1" 2>/dev/null | head -n 1; }
listens() { timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }
stopped() { [ ! -e "$record" ] && ! listens "$port"; }
# gone PID: whether the process has ended (an unwaited child stays a zombie).
gone() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  [ "${stat%% *}" = Z ]
}

# Whether a process holds a UDP port rests on the files it holds, not on one of
# its other files closing meanwhile: a process that holds a UDP socket and
# opens and closes files all the time is found holding the socket's port,
# every time, and not another port.
bash -c 'exec 3<>/dev/udp/127.0.0.1/9
  : >"$0"
  while :; do
    for i in {10..80}; do eval "exec $i</dev/null"; done
    for i in {10..80}; do eval "exec $i<&-"; done
  done' "$tmp/churning" &
churner=$!
within 10 test -e "$tmp/churning" || fail "the process with churning files did not start"
inode=$(stat -L -c %i /proc/$churner/fd/3)
udp_port=$(awk -v i="$inode" '$10 == i { split($2, a, ":"); print a[2] }' /proc/net/udp)
udp_port=$((16#$udp_port))
(
  # shellcheck source=scripts/local-services.sh
  . "$script"
  for _ in $(seq 10); do udp_held $churner $udp_port || fail "the port was not found held"; done
  ! udp_held $churner $((udp_port == 65535 ? 1 : udp_port + 1)) || fail "another port was found held"
) || exit 1
kill $churner

# The first call: its command gets the addresses and the authority, and its
# exit status comes back. It waits for $tmp/go, so others can join meanwhile.
timeout 300 "$script" bash -c '
  echo "auth=$PILSAR_AUTH_URL"
  echo "web=$PILSAR_WEB_URL"
  echo "avatar=$PILSAR_AVATAR_URL"
  echo "update=$PILSAR_UPDATE_URL"
  grep -q "BEGIN CERTIFICATE" "$SSL_CERT_FILE" && echo "ca=ok"
  until [ -e "$0" ]; do sleep 0.1; done
  exit 7' "$tmp/go" >"$tmp/first.out" 2>&1 &
first=$!
within 120 grep -q "^ca=ok" "$tmp/first.out" || { cat "$tmp/first.out"; fail "the first command did not start"; }
out=$(cat "$tmp/first.out")
echo "$out"
url=$(fact "$tmp/first.out" auth)
[[ $url =~ ^https://127\.0\.0\.1:([0-9]+)$ ]] || fail "PILSAR_AUTH_URL is '$url'"
port=${BASH_REMATCH[1]}
grep -qx "web=$url" <<<"$out" || fail "PILSAR_WEB_URL"
grep -qx "avatar=$url/avatars" <<<"$out" || fail "PILSAR_AVATAR_URL"
grep -qx "update=$url/updates/latest.json" <<<"$out" || fail "PILSAR_UPDATE_URL"
grep -q "(started; " <<<"$out" || fail "the first call did not say it started them"
grep -q "alice@example.org .*password: alice-secret" <<<"$out" || fail "the test accounts were not printed"
invite=$(grep -o "invite link    pilsar://127\.0\.0\.1:[0-9]*?fp=.*" <<<"$out")
[ -n "$invite" ] || fail "the channel server's invite was not printed"
ca=$(cat "$PILSAR_LOCAL_SERVICES_DIR/trusted-cas.pem")

# A second call uses the same services and prints the same invite.
out=$(timeout 120 "$script" bash -c 'echo "auth=$PILSAR_AUTH_URL"' 2>&1) || fail "the second call failed: $out"
grep -q "(running already; " <<<"$out" || fail "the second call did not find them running: $out"
grep -qx "auth=$url" <<<"$out" || fail "the second call got other services: $out"
grep -qF "$invite" <<<"$out" || fail "the second call printed another invite: $out"
sleep 1.5
listens "$port" || fail "the services stopped while the first command still runs"

# The last command ends: they stop.
touch "$tmp/go"
wait $first
status=$?
[ $status -eq 7 ] || fail "the command's exit status 7 came back as $status"
within 30 stopped || fail "the services still run after the last command ended"

# Killed outright while a command runs: the next call starts them again on
# the same ports, with the same certificate and authority.
timeout 300 "$script" bash -c 'until [ -e "$0" ]; do sleep 0.1; done' "$tmp/go2" >"$tmp/second.out" 2>&1 &
second=$!
within 120 grep -q "^They stop when" "$tmp/second.out" || fail "the services did not start again"
for name in keeper account channel; do
  pid=$(fact "$record" $name)
  kill -KILL "${pid%% *}"
done
out=$(timeout 120 "$script" true 2>&1) || fail "the call after the crash failed: $out"
grep -q "(started; " <<<"$out" || fail "the stale record was taken for running services: $out"
grep -qF "$invite" <<<"$out" || fail "another port, certificate or invite after the restart: $out"
grep -qF "$url" <<<"$out" || fail "another account service port after the restart: $out"
[ "$(cat "$PILSAR_LOCAL_SERVICES_DIR/trusted-cas.pem")" = "$ca" ] || fail "another test authority after the restart"
sleep 1.5
listens "$port" || fail "the services stopped while the second command still runs"

# "stop" stops them at once, though a command still runs.
"$script" stop >/dev/null || fail "stop failed"
stopped || fail "the services run after stop"

# Stale records whose process ids name other programs now (reused ids, or
# ids of an earlier boot of the machine): the services start again, and the
# others live on.
sleep 60 &
stranger=$!
boot=$(cat /proc/sys/kernel/random/boot_id)
for stale in "$boot 1" "another-boot $(cut -d' ' -f22 /proc/$stranger/stat)"; do
  "$script" stop >/dev/null
  {
    echo "boot=${stale%% *}"
    for name in keeper account channel; do echo "$name=$stranger ${stale##* }"; done
    echo "account_port=$port"
  } >"$record"
  out=$(timeout 120 "$script" true 2>&1) || fail "the call after a stale record ($stale) failed: $out"
  grep -q "(started; " <<<"$out" || fail "the stale record ($stale) was taken for running services: $out"
  kill -0 $stranger 2>/dev/null || fail "a process named by the stale record ($stale) was killed"
done
kill $stranger
touch "$tmp/go2"
wait $second
within 30 stopped || fail "the services still run after the last command ended"

# Run alone it waits until Ctrl-C; "stop" ends that wait as well: the waiting
# process ends, and so does any sleep it started.
"$script" >"$tmp/alone.out" 2>&1 &
alone=$!
within 120 grep -q "^They run while this waits" "$tmp/alone.out" || fail "the call alone did not wait: $(cat "$tmp/alone.out")"
naps=$(cat /proc/$alone/task/*/children 2>/dev/null)
"$script" stop >/dev/null || fail "stop failed"
within 10 gone $alone || fail "the call alone still waits after stop: $(cat "$tmp/alone.out")"
wait $alone || fail "the call alone ended with status $? after stop"
grep -q "services stopped" "$tmp/alone.out" || fail "the call alone did not say why it ended: $(cat "$tmp/alone.out")"
for nap in $naps; do within 2 gone "$nap" || fail "a sleep of the call alone outlived it: $(cat /proc/"$nap"/cmdline)"; done

# Two calls at the same moment: one starts them, the other uses them.
timeout 180 "$script" true >"$tmp/a.out" 2>&1 &
a=$!
timeout 180 "$script" true >"$tmp/b.out" 2>&1 &
b=$!
wait $a || fail "one of two calls at once failed: $(cat "$tmp/a.out")"
wait $b || fail "one of two calls at once failed: $(cat "$tmp/b.out")"
[ "$(grep -c "(started; " "$tmp/a.out" "$tmp/b.out" | awk -F: '{ n += $2 } END { print n }')" = 1 ] ||
  fail "two calls at once did not share one start: $(cat "$tmp/a.out" "$tmp/b.out")"
grep -qF "$invite" "$tmp/a.out" && grep -qF "$invite" "$tmp/b.out" || fail "two calls at once got other invites"
within 30 stopped || fail "the services still run after both calls ended"
echo "1 passed, 0 failed"

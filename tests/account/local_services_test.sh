#!/usr/bin/env bash
# scripts/local-services.sh points its command at the local account service
# over https, starts a channel server that trusts it, and stops both when the
# command ends.
# Usage: local_services_test.sh SOURCE_DIR BUILD_DIR
set -u
src=$1
export PILSAR_BUILD_DIR=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

out=$(timeout 60 "$src/scripts/local-services.sh" bash -c '
  echo "auth=$PILSAR_AUTH_URL"
  echo "web=$PILSAR_WEB_URL"
  echo "avatar=$PILSAR_AVATAR_URL"
  grep -q "BEGIN CERTIFICATE" "$SSL_CERT_FILE" && echo "ca=ok"
  exit 7' 2>&1)
status=$?
echo "$out"
[ $status -eq 7 ] || fail "the command's exit status 7 came back as $status"
url=$(sed -n 's/^auth=//p' <<<"$out")
[[ $url =~ ^https://127\.0\.0\.1:([0-9]+)$ ]] || fail "PILSAR_AUTH_URL is '$url'"
port=${BASH_REMATCH[1]}
grep -qx "web=$url" <<<"$out" || fail "PILSAR_WEB_URL"
grep -qx "avatar=$url/avatars" <<<"$out" || fail "PILSAR_AVATAR_URL"
grep -qx "ca=ok" <<<"$out" || fail "SSL_CERT_FILE holds no certificate"
grep -q "alice@example.org .*password: alice-secret" <<<"$out" || fail "the test accounts were not printed"
grep -q "invite link    pilsar://127\.0\.0\.1:[0-9]*?fp=" <<<"$out" || fail "the channel server's invite was not printed"

# Stopped with the command: nothing listens on its port any more.
if timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null; then
  fail "the account service still listens on port $port"
fi
echo "1 passed, 0 failed"

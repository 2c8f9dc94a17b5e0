# shellcheck shell=bash
# Sourced by the shell tests: $tmp, a temporary folder removed at the end once
# the test's own before_cleanup (when it defines one) has run and its background
# jobs have ended; fail; within.
tmp=$(mktemp -d)
cleanup() {
  if declare -F before_cleanup >/dev/null; then before_cleanup; fi
  local job
  for job in $(jobs -p); do kill "$job" 2>/dev/null; done
  wait
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# within SECONDS COMMAND...: whether the command succeeds within that time.
within() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.05
  done
}

#!/usr/bin/env bash
# scripts/run.sh, test.sh and deps.sh on a copy of the scripts, with stand-ins for
# cmake, ctest, dpkg-query and apt-get on PATH: two scripts started at once in one
# tree install and build in turn and both go on (the tests of test.sh run without
# the lock); a build configured alike is not configured again; the package check
# is one query; an install waits for another one holding the package manager
# (its lock file known by device and inode), and gives up with a clear error
# after its bound.
# Usage: scripts_test.sh SOURCE_DIR
set -u
src=$1
# shellcheck source=tests/support/shell_test.sh
. "$src/tests/support/shell_test.sh"
before_cleanup() { touch "$tmp"/go-A "$tmp"/go-B "$tmp"/go-T "$tmp"/go-R "$tmp/unlock"; }

tree=$tmp/tree
mkdir -p "$tree/scripts" "$tmp/bin"
cp "$src"/scripts/{run.sh,test.sh,deps.sh,build-steps.sh,packages.txt} "$tree/scripts/"
export FAKE=$tmp LOG=$tmp/log
: >"$LOG"

# cmake: a configure writes a cache of its -D values; a build of WHO logs its
# begin and end and waits for $FAKE/go-WHO in between, then leaves a client
# that logs its start.
cat >"$tmp/bin/cmake" <<'EOF'
#!/usr/bin/env bash
case $1 in
  -S)
    mkdir -p "$4"
    touch "$4/build.ninja"
    echo "CMAKE_HOME_DIRECTORY:INTERNAL=$2" >"$4/CMakeCache.txt"
    for a in "$@"; do
      case $a in -D*=*) n=${a#-D} && echo "${n%%=*}:STRING=${n#*=}" >>"$4/CMakeCache.txt" ;; esac
    done
    echo "configure $WHO" >>"$LOG"
    ;;
  --build)
    echo "begin $WHO" >>"$LOG"
    until [ -e "$FAKE/go-$WHO" ]; do sleep 0.05; done
    mkdir -p "$2/src/main"
    printf '#!/bin/sh\necho "client $WHO" >>"$LOG"\n' >"$2/src/main/pilsar-client"
    chmod +x "$2/src/main/pilsar-client"
    echo "end $WHO" >>"$LOG"
    ;;
esac
EOF
# ctest: waits for a client of another script to start, so it fails when
# the tests would hold the build lock.
cat >"$tmp/bin/ctest" <<'EOF'
#!/usr/bin/env bash
for _ in $(seq 1200); do
  grep -q "^client R" "$LOG" && echo "tests $WHO" >>"$LOG" && exit 0
  sleep 0.05
done
exit 1
EOF
# dpkg-query: every package is installed but those in $MISSING.
cat >"$tmp/bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
echo "dpkg-query" >>"$FAKE/dpkg.log"
for p in "$@"; do
  case $p in -*) continue ;; esac
  case " ${MISSING:-} " in *" $p "*) continue ;; esac
  echo "$p install ok installed"
done
EOF
printf '#!/bin/sh\necho "$*" >>"$FAKE/apt.log"\n' >"$tmp/bin/apt-get"
printf '#!/bin/sh\nexec "$@"\n' >"$tmp/bin/sudo"
chmod +x "$tmp"/bin/*
export PATH=$tmp/bin:$PATH PILSAR_AUTH_URL=https://127.0.0.1:1

count() { grep -c "$1" "$2" 2>/dev/null || true; }
builds() { grep -E '^(begin|end)' "$LOG" | tr '\n' ' '; }

# Two run.sh at once: the second waits (saying so once) until the first has
# built, then builds, and both start their clients.
WHO=A "$tree/scripts/run.sh" >"$tmp/A.out" 2>&1 &
a=$!
within 60 grep -q "^begin A" "$LOG" || fail "the first run.sh did not build: $(cat "$tmp/A.out")"
WHO=B "$tree/scripts/run.sh" >"$tmp/B.out" 2>&1 &
b=$!
within 60 grep -q "waiting" "$tmp/B.out" || fail "the second run.sh did not say it waits: $(cat "$tmp/B.out")"
sleep 0.5
grep -q "^begin B" "$LOG" && fail "two builds at once: $(builds)"
touch "$tmp/go-A" "$tmp/go-B"
wait $a || fail "the first run.sh failed: $(cat "$tmp/A.out")"
wait $b || fail "the second run.sh failed: $(cat "$tmp/B.out")"
[ "$(builds)" = "begin A end A begin B end B " ] || fail "not in turn: $(builds)"
grep -q "^client A" "$LOG" && grep -q "^client B" "$LOG" || fail "not both clients started: $(cat "$LOG")"
[ "$(count waiting "$tmp/B.out")" = 1 ] || fail "the wait was not said once: $(cat "$tmp/B.out")"
[ "$(count waiting "$tmp/A.out")" = 0 ] || fail "the first run.sh said it waits: $(cat "$tmp/A.out")"
# The second found the build configured alike: one configure in all.
[ "$(count "^configure" "$LOG")" = 1 ] || fail "configured again with the same settings: $(cat "$LOG")"
# One package query per run, whatever the length of the list.
[ "$(count dpkg-query "$tmp/dpkg.log")" = 2 ] || fail "the package check was not one query per run"
[ ! -e "$tmp/apt.log" ] || fail "apt-get ran with nothing missing: $(cat "$tmp/apt.log")"

# A changed setting in the cache: configured again.
sed -i 's/^PILSAR_UNITY:STRING=.*/PILSAR_UNITY:STRING=OFF/' "$tree/build/CMakeCache.txt"
: >"$LOG"
WHO=A "$tree/scripts/run.sh" >"$tmp/A.out" 2>&1 || fail "run.sh after a changed cache failed: $(cat "$tmp/A.out")"
[ "$(count "^configure" "$LOG")" = 1 ] || fail "not configured again after the cache changed: $(cat "$LOG")"

# test.sh and run.sh at once: run.sh builds once test.sh's build is done, while
# test.sh's tests run (they wait for run.sh's client).
: >"$LOG"
rm -f "$tmp"/go-*
touch "$tmp/go-R"
WHO=T PILSAR_QUICK=1 "$tree/scripts/test.sh" >"$tmp/T.out" 2>&1 &
t=$!
within 60 grep -q "^begin T" "$LOG" || fail "test.sh did not build: $(cat "$tmp/T.out")"
WHO=R "$tree/scripts/run.sh" >"$tmp/R.out" 2>&1 &
r=$!
within 60 grep -q "waiting" "$tmp/R.out" || fail "run.sh beside test.sh did not say it waits: $(cat "$tmp/R.out")"
grep -q "^begin R" "$LOG" && fail "two builds at once: $(builds)"
touch "$tmp/go-T"
wait $r || fail "run.sh beside test.sh failed: $(cat "$tmp/R.out")"
wait $t || fail "test.sh beside run.sh failed: $(cat "$LOG" "$tmp/T.out")"
[ "$(builds)" = "begin T end T begin R end R " ] || fail "not in turn: $(builds)"
grep -q "^tests T" "$LOG" || fail "test.sh's tests did not run beside run.sh's client: $(cat "$LOG")"

# deps.sh with a package missing while another install holds the package
# manager's lock: it says once that it waits, then installs.
export PILSAR_PACKAGE_LOCKS=$tmp/dpkg-lock MISSING=xdotool
: >"$PILSAR_PACKAGE_LOCKS"
flock "$PILSAR_PACKAGE_LOCKS" bash -c 'until [ -e "$0" ]; do sleep 0.05; done' "$tmp/unlock" &
holder=$!
within 30 grep -q "$(stat -c %i "$PILSAR_PACKAGE_LOCKS")" /proc/locks || fail "the stand-in install did not lock"
"$tree/scripts/deps.sh" >"$tmp/deps.out" 2>&1 &
deps=$!
within 60 grep -q "waiting" "$tmp/deps.out" || fail "deps.sh did not say it waits: $(cat "$tmp/deps.out")"
sleep 0.5
[ ! -e "$tmp/apt.log" ] || fail "apt-get ran while another install held the lock"
touch "$tmp/unlock"
wait $holder
wait $deps || fail "deps.sh failed after the other install ended: $(cat "$tmp/deps.out")"
[ "$(count waiting "$tmp/deps.out")" = 1 ] || fail "the wait was not said once: $(cat "$tmp/deps.out")"
grep -qx -- "-o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends xdotool" "$tmp/apt.log" ||
  fail "apt-get did not install the missing package waiting for its lock: $(cat "$tmp/apt.log")"

# The lock stays taken past the bound: a clear error, and no install.
rm -f "$tmp/unlock" "$tmp/apt.log"
flock "$PILSAR_PACKAGE_LOCKS" bash -c 'until [ -e "$0" ]; do sleep 0.05; done' "$tmp/unlock" &
holder=$!
within 30 grep -q "$(stat -c %i "$PILSAR_PACKAGE_LOCKS")" /proc/locks || fail "the stand-in install did not lock"
PILSAR_PACKAGE_WAIT=2 "$tree/scripts/deps.sh" >"$tmp/deps.out" 2>&1 && fail "deps.sh went on past its bound"
grep -q "still busy" "$tmp/deps.out" || fail "no clear error after the bound: $(cat "$tmp/deps.out")"
[ ! -e "$tmp/apt.log" ] || fail "apt-get ran while another install held the lock"

# A lock is known by its file's device and inode: the same inode number on
# another device is another file, which no install waits for. The lock's own
# line from /proc/locks (the device's numbers in hex) is the package manager's.
line=$(grep " $holder [0-9a-f]*:[0-9a-f]*:$(stat -c %i "$PILSAR_PACKAGE_LOCKS") " /proc/locks | head -n 1)
[[ $line =~ \ ([0-9a-f]+:[0-9a-f]+):[0-9]+\  ]] || fail "no line for the lock in /proc/locks: $line"
other=00:01
[ "${BASH_REMATCH[1]}" != $other ] || other=00:02
echo "${line/ ${BASH_REMATCH[1]}:/ $other:}" >"$tmp/locks-other"
echo "$line" >"$tmp/locks-same"
PILSAR_LOCK_TABLE=$tmp/locks-other PILSAR_PACKAGE_WAIT=2 "$tree/scripts/deps.sh" >"$tmp/deps.out" 2>&1 ||
  fail "deps.sh failed with a lock on another device: $(cat "$tmp/deps.out")"
[ "$(count waiting "$tmp/deps.out")" = 0 ] || fail "deps.sh waited for a lock on another device: $(cat "$tmp/deps.out")"
grep -q "install .* xdotool" "$tmp/apt.log" || fail "no install past a lock on another device"
rm -f "$tmp/apt.log"
PILSAR_LOCK_TABLE=$tmp/locks-same PILSAR_PACKAGE_WAIT=2 "$tree/scripts/deps.sh" >"$tmp/deps.out" 2>&1 &&
  fail "deps.sh went on past its bound"
grep -q "waiting" "$tmp/deps.out" || fail "deps.sh did not wait for the lock's own line: $(cat "$tmp/deps.out")"
[ ! -e "$tmp/apt.log" ] || fail "apt-get ran while another install held the lock"
touch "$tmp/unlock"
wait $holder
echo "1 passed, 0 failed"

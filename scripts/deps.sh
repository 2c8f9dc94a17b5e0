#!/usr/bin/env bash
# Installs the Debian packages from scripts/packages.txt that are missing.
# Quiet and quick when everything is already there: one query for the whole
# list (one per package took 10 s on a busy machine). When another install
# holds the package manager (apt-get elsewhere, the upgrades a fresh machine
# runs at boot), it waits for it, up to PILSAR_PACKAGE_WAIT seconds (600).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -vE '^\s*(#|$)' "$here/packages.txt")
names=()
for p in "${wanted[@]}"; do
  # npm may come with a node installation that is not Debian's.
  if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
  names+=("$p")
done
# Unknown names only make dpkg-query complain and fail; they count as missing.
declare -A installed=()
while read -r p status; do
  [ "$status" = "install ok installed" ] && installed[$p]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${names[@]}" 2>/dev/null || true)
missing=()
for p in "${names[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

wait_limit=${PILSAR_PACKAGE_WAIT:-600}
# The files apt and dpkg lock while they work. PILSAR_LOCK_TABLE names another
# table of locks than /proc/locks (the tests give one).
read -r -a lock_files <<<"${PILSAR_PACKAGE_LOCKS:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock}"

# holder: "PID (COMMAND)" of a process holding one of those locks, if any.
# /proc/locks lists every lock with its process and file, for anyone to read;
# it names the file as MAJOR:MINOR:INODE, the device's numbers in hex and the
# inode in decimal. An inode number alone is unique only on its own device.
holder() {
  local f dev ino ids=""
  for f in "${lock_files[@]}"; do
    # A lock file removed meanwhile is one that nobody holds.
    read -r dev ino < <(stat -L -c '%d %i' "$f" 2>/dev/null) || continue
    # The major and minor numbers of a device number, as the C library splits it.
    printf -v f '%02x:%02x:%s' $(((dev >> 8) & 0xfff | (dev >> 32) & ~0xfff)) \
      $(((dev & 0xff) | (dev >> 12) & ~0xff)) "$ino"
    ids="$ids $f"
  done
  [ -n "$ids" ] || return 0
  local pid
  pid=$(awk -v ids="$ids" '
    BEGIN { n = split(ids, list, " "); for (i = 1; i <= n; i++) want[list[i]] = 1 }
    { for (i = 2; i <= NF; i++) if ($i in want && $(i - 1) ~ /^[0-9]+$/) { print $(i - 1); exit } }
    ' "${PILSAR_LOCK_TABLE:-/proc/locks}")
  [ -n "$pid" ] || return 0
  echo "$pid ($(cat "/proc/$pid/comm" 2>/dev/null || echo gone))"
}

busy=$(holder)
if [ -n "$busy" ]; then
  echo "deps: another package install is running (process $busy); waiting for it (up to $((wait_limit / 60)) min)" >&2
  waited=0
  while [ -n "$busy" ]; do
    if [ $waited -ge "$wait_limit" ]; then
      echo "deps: the package manager is still busy after $((wait_limit / 60)) min (process $busy)." >&2
      echo "deps: once it is done, run this again, or install by hand: apt-get install ${missing[*]}" >&2
      exit 1
    fi
    sleep 2
    waited=$((waited + 2))
    busy=$(holder)
  done
fi

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# Another install may still take the lock between the check above and these.
apt=(apt-get -o DPkg::Lock::Timeout="$wait_limit")
$sudo "${apt[@]}" update -qq
$sudo "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

#!/usr/bin/env bash
# Builds every benchmark program (bench_*) and runs each once, one after the
# other, printing the machine and its load, each program's figures under its
# name, and at the end the lines the README's bench table is filled from.
# Usage: scripts/bench.sh [BUILD_DIR] [REGEX]   (REGEX picks programs by name)
# The window bench runs on a private Xvfb (tests/support/with-xvfb.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
only=${2:-.}
jobs=${PILSAR_JOBS:-3}

[ -f "$build/CMakeCache.txt" ] || { echo "no build in $build: configure it first (README, Build)" >&2; exit 1; }
mapfile -t programs < <(cmake --build "$build" --target help | sed -n 's/^\(bench_[A-Za-z0-9_]*\):.*/\1/p' |
                        grep -E -- "$only" | sort)
[ ${#programs[@]} -gt 0 ] || { echo "no bench programs match '$only'" >&2; exit 1; }
cmake --build "$build" -j"$jobs" --target "${programs[@]}" >/dev/null

load() { cut -d' ' -f1-3 /proc/loadavg; }
cpu() { lscpu | sed -n "s/^$1:[[:space:]]*//p" | head -n1; }
cores=$(lscpu -p=CORE 2>/dev/null | grep -v '^#' | sort -u | wc -l)
guest=$(cpu 'Hypervisor vendor')
echo "machine: $(cpu 'Model name') (family $(cpu 'CPU family') model $(cpu 'Model')), $cores cores," \
     "$(nproc --all) threads${guest:+, a $guest guest}; load average before: $(load)"
echo "commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet 2>/dev/null || echo ' (with changes)')"

export BENCHMARK_COLOR=false
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failed=0
for p in "${programs[@]}"; do
  exe=$(find "$build/bench" -type f -executable -name "$p" | head -n1)
  [ -n "$exe" ] || { echo "== $p: not built"; failed=1; continue; }
  echo
  echo "== $p (load $(load))"
  run=("$exe")
  [ "$p" = bench_ui_window ] && run=(tests/support/with-xvfb.sh "$exe")
  start=$(date +%s)
  if ! "${run[@]}" 2>&1 | tee "$out/$p"; then
    echo "== $p FAILED"
    failed=1
  fi
  echo "== $p took $(( $(date +%s) - start )) s"
done

# The figures the table quotes: each benchmark's row (its median when
# repeated), goals, ratios and the one-line results.
echo
echo "== summary (load average after: $(load))"
row='^[A-Za-z_][^[:space:]]*[[:space:]]+[0-9.]+ (ns|us|ms|s)[[:space:]]'
said='goal|\bratio\b|against|of (tcp|udp)|speed-up|[0-9]x$|/s([^[:alpha:]]|$)|first frame|median|mean|peak|stop|resident|took'
for p in "${programs[@]}"; do
  [ -f "$out/$p" ] || continue
  # Without the colours some reporters print.
  sed 's/\x1b\[[0-9;]*m//g' "$out/$p" | grep -E -i "$row|$said" | grep -v -E 'repeats:[0-9]+_(mean|stddev|cv)[[:space:]]' |
    sed "s/^/$p: /" || true
done
exit $failed

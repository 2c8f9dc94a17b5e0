#!/usr/bin/env bash
# Runs every fuzz target in BUILD_DIR/fuzz for a share of SECONDS in total.
# A crash, a leak, a time-out or one allocation over 1 GiB fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
total=${2:-60}
mapfile -t targets < <(find "$build/fuzz" -maxdepth 1 -type f -executable -name 'fuzz_*' 2>/dev/null | sort)
if [ ${#targets[@]} -eq 0 ]; then echo "no fuzz targets"; exit 0; fi
each=$(( total / ${#targets[@]} ))
[ "$each" -lt 5 ] && each=5
failed=0
# Seed makers (<kind>_seeds DIR) write small real files for fuzz_<kind>.
made=$(mktemp -d)
for m in "$build"/fuzz/*_seeds; do
  [ -x "$m" ] || continue
  kind=$(basename "$m" _seeds)
  "$m" "$made/$kind" || { echo "fuzz: $(basename "$m") FAILED"; failed=1; }
done
for t in "${targets[@]}"; do
  name=$(basename "$t")
  work=$(mktemp -d)
  seeds=fuzz/corpus/${name#fuzz_}
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  [ -d "$made/${name#fuzz_}" ] && cp -r "$made/${name#fuzz_}"/. "$work"/
  echo "fuzz: $name for ${each}s"
  if ! "$t" -max_total_time="$each" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 -print_final_stats=0 "$work" >"$work.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -n 40 "$work.log"; failed=1
  fi
  rm -rf "$work" "$work.log"
done
rm -rf "$made"
[ $failed -eq 0 ] && echo "fuzz: all targets passed"
exit $failed

#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, and the fuzzers
# for a bounded time. PILSAR_QUICK=1 runs the normal build only. Each build
# step holds its build folder's lock (see run.sh); the tests run without it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=scripts/build-steps.sh
. scripts/build-steps.sh
jobs=$(nproc)
status=0

# Each step says how long the run has taken so far, to show where the time goes.
step() { printf '\n==== %s (at %dm%02ds)\n' "$*" $((SECONDS / 60)) $((SECONDS % 60)); }

step "build"
build_lock "$root/build" test.sh
./scripts/deps.sh 8>&-
# Combined sources (PILSAR_UNITY) parse the shared headers once per few files
# instead of once per file: a full build takes about 40 % less processor time.
configure "$root/build" "$root" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPILSAR_UNITY=ON \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"
cmake --build build -j "$jobs"
build_unlock
step "tests"
ctest --test-dir build --output-on-failure -j "$jobs" || status=1

if [ "${PILSAR_QUICK:-0}" != 1 ]; then
  step "sanitizer build"
  # Unoptimised: on two cores this build is the longest step, and -O1 made it
  # a third longer while the tests under it take about a minute either way.
  build_lock "$root/build-asan" test.sh
  configure "$root/build-asan" "$root" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPILSAR_SANITIZE=ON -DPILSAR_BENCH=OFF \
    -DPILSAR_UNITY=ON -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCMAKE_C_FLAGS_DEBUG="-O0 -g1"
  cmake --build build-asan -j "$jobs"
  build_unlock
  step "sanitizer tests"
  # The two-client window tests (label "desktop") run in the normal build only:
  # their waits are tuned to its speed, and the client's code under them runs
  # under the sanitizers in the view and window tests here.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE desktop || status=1

  step "fuzzers"
  build_lock "$root/build-fuzz" test.sh
  CC=clang-16 CXX=clang++-16 configure "$root/build-fuzz" "$root" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPILSAR_FUZZ=ON -DPILSAR_TESTS=OFF -DPILSAR_BENCH=OFF
  cmake --build build-fuzz -j "$jobs"
  build_unlock
  ./scripts/fuzz.sh build-fuzz "${PILSAR_FUZZ_SECONDS:-60}" || status=1
fi
step "done"
exit $status

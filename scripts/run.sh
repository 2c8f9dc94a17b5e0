#!/usr/bin/env bash
# Installs what is missing, builds the client and starts it. Without
# PILSAR_AUTH_URL (the built-in addresses are placeholders) it points the
# client at the local test services, starting them unless they run already
# (scripts/local-services.sh); they stop after the last client started this
# way. PILSAR_BUILD_DIR names the build (default build); with PILSAR_NO_BUILD=1
# it installs and builds nothing and uses that build as it is. Two scripts
# started at once in one tree (run.sh, test.sh) install and build in turn.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${PILSAR_BUILD_DIR:-$root/build}")
cd "$root"
# shellcheck source=scripts/build-steps.sh
. "$root/scripts/build-steps.sh"
targets=(pilsar-client)
[ -n "${PILSAR_AUTH_URL+set}" ] || targets+=(pilsar-local-account pilsar-local-channel)
if [ "${PILSAR_NO_BUILD:-0}" != 1 ]; then
  build_lock "$build" run.sh
  ./scripts/deps.sh 8>&-
  # Same configuration as the tests, so switching between the two rebuilds nothing.
  configure "$build" "$root" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPILSAR_UNITY=ON \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"
  cmake --build "$build" --target "${targets[@]}"
  build_unlock
fi
client=$build/src/main/pilsar-client
[ -n "${PILSAR_AUTH_URL+set}" ] && exec "$client"
export PILSAR_BUILD_DIR=$build
exec ./scripts/local-services.sh "$client"

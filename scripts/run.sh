#!/usr/bin/env bash
# Installs what is missing, builds the client and starts it. Without
# PILSAR_AUTH_URL (the built-in addresses are placeholders) it first starts the
# local test services and points the client at them; they stop with it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
# Same configuration as the tests, so switching between the two rebuilds nothing.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPILSAR_UNITY=ON \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
if [ -n "${PILSAR_AUTH_URL+set}" ]; then
  cmake --build build --target pilsar-client
  exec ./build/src/main/pilsar-client
fi
cmake --build build --target pilsar-client pilsar-local-account pilsar-local-channel
exec ./scripts/local-services.sh ./build/src/main/pilsar-client

#!/usr/bin/env bash
# Installs what is missing, builds the client and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPILSAR_TESTS=OFF -DPILSAR_BENCH=OFF >/dev/null
cmake --build build --target pilsar-client
exec ./build/src/main/pilsar-client

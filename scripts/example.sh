#!/usr/bin/env bash
# Builds the plug-ins and runs splaven on an example request, printing the
# response line exactly as the host would read it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target splaven
build/bin/splaven < examples/provision-create.json

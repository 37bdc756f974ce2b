#!/usr/bin/env bash
# Builds the plug-ins and runs splaven on its example "provision.create"
# request, printing the response line exactly as the host would read it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target splaven
build/bin/splaven < examples/splaven/provision.create.json

#!/usr/bin/env bash
# Start-up benchmark (not a test): the host starts one process per call, so
# each case times a whole process against a reference run in turn and
# prints the median of the paired ratios and the peak resident memory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
runs=${RUNS:-300}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target splaven bench_tools >/dev/null
b=build/bench

echo "splaven provision.create vs static C (target: ratio <= 1.5, RSS <= 3 MiB)"
$b/bench_runner "$runs" examples/provision-create.json examples/provision-create.json \
  -- build/bin/splaven -- $b/bench_baseline

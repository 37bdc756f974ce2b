#!/usr/bin/env bash
# Builds everything and runs the whole test suite on this machine: a bounded
# fuzz run of the frame, the codec and the masking, the tests built with
# AddressSanitizer and UndefinedBehaviorSanitizer, the Windows build with
# its tests under wine, and the tests of the release build (last, so its
# summary closes the output).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
fuzz_seconds=${MODE_FUZZ_SECONDS:-60}

echo "== fuzz (${fuzz_seconds}s per target)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DMODE_FUZZ=ON -DMODE_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$jobs" --target frame_fuzz json_fuzz secrets_fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in frame_fuzz json_fuzz secrets_fuzz; do
  mkdir -p "$work/$target"
  cp fuzz/corpus/frame/* "$work/$target/"
  build-fuzz/fuzz/$target -max_total_time="$fuzz_seconds" -max_len=8192 -timeout=10 \
    -print_final_stats=0 "$work/$target" >"$work/$target.log" 2>&1 || {
    tail -n 60 "$work/$target.log"
    echo "fuzz target $target failed" >&2
    exit 1
  }
  tail -n 1 "$work/$target.log"
done

echo "== tests with sanitizers"
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DMODE_SANITIZE=ON -DMODE_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== Windows build, tests under wine"
bash scripts/build-windows.sh
bash scripts/test-windows.sh

echo "== tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DMODE_TESTS=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

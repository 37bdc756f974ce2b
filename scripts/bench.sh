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

cmake --build build -j "$(nproc)" --target quorra >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
key=bench-merchant-key
fields="money=1.00&out_trade_no=B1&pid=1001&trade_no=T1&trade_status=TRADE_SUCCESS"
sign=$(printf '%s%s' "$fields" "$key" | md5sum | cut -d' ' -f1)
cat >"$work/notify.json" <<JSON
{"jsonrpc":"2.0","id":"1","method":"payment.notify","params":{"params":{"money":"1.00","out_trade_no":"B1","pid":"1001","trade_no":"T1","trade_status":"TRADE_SUCCESS","sign":"$sign","sign_type":"MD5"},"config":{"key":"$key"}}}
JSON
echo "quorra payment.notify vs static C (target: ratio <= 2.0, RSS <= 3 MiB)"
$b/bench_runner "$runs" "$work/notify.json" "$work/notify.json" -- build/bin/quorra -- $b/bench_baseline

cat >"$work/query.json" <<JSON
{"jsonrpc":"2.0","id":"2","method":"payment.query","params":{"out_trade_no":"B1","config":{"api_url":"http://127.0.0.1:@PORT@","pid":"1001","key":"$key"}}}
JSON
answer='{"code":1,"status":1,"trade_no":"T1","money":"1.00"}'
echo "quorra payment.query on a loopback gateway vs curl fetching the same URL (target: ratio <= 1.2, RSS <= 12 MiB)"
env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
  $b/bench_runner --serve "$answer" "$((runs / 3))" "$work/query.json" /dev/null \
  -- build/bin/quorra \
  -- "$(command -v curl)" -s -o /dev/null "http://127.0.0.1:@PORT@/api.php?act=order&key=$key&out_trade_no=B1&pid=1001"

# Reading JSON: peak memory of any shape within 16x the input plus 4 MiB, and
# time growing linearly (each size doubles the one before).
echo "ParseJSON by input shape and size (target: peak <= 16x bytes + 4 MiB, time linear in size)"
for shape in zeros strings badbytes arrays objects members keys dupkeys longstring deep deepobj; do
  for mb in 5 10 20 42; do
    $b/bench_json gen "$shape" "$((mb * 1000000))" >"$work/in.json"
    printf '%-10s ' "$shape"
    $b/bench_json parse "$work/in.json"
  done
done
echo "splaven and quorra reading a large request from standard input (same target)"
for shape in params meta echo; do
  for mb in 5 20; do
    $b/bench_json gen "$shape" "$((mb * 1000000))" >"$work/in.json"
    for prog in splaven quorra; do
      printf '%-10s %-8s ' "$shape" "$prog"
      $b/bench_json run "$work/in.json" "build/bin/$prog"
    done
  done
done

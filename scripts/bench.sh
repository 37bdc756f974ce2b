#!/usr/bin/env bash
# Start-up benchmark (not a test): the host starts one process per call, so
# each case times a whole process against a reference run in turn and
# prints the median of the paired ratios and the peak resident memory, each
# beside its target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
runs=${RUNS:-300}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target splaven quorra bench_tools >/dev/null
b=build/bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# bench <title> <ratio target> <RSS target in MiB> <bench_runner arguments...>
# A target of "-" prints the figure alone.
bench() {
  local title=$1 ratio_target=$2 rss_target=$3
  shift 3
  local line ratio rss
  line=$("$@")
  ratio=$(awk '{print $3}' <<<"$line")
  rss=$(awk '{print $6}' <<<"$line")
  echo "$title"
  awk -v r="$ratio" -v rt="$ratio_target" -v m="$rss" -v mt="$rss_target" '
    function verdict(v, t, unit) {
      return t == "-" ? "no target" : "target <= " t unit ": " (v + 0 <= t + 0 ? "met" : "MISSED")
    }
    BEGIN { printf "  ratio %s (%s)  peak RSS %s MiB (%s)\n", r, verdict(r, rt, ""), m, verdict(m, mt, " MiB") }'
}

no_proxy_env=(env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY)

bench "splaven provision.create vs static C" 1.5 3 \
  $b/bench_runner "$runs" examples/splaven/provision.create.json examples/splaven/provision.create.json \
  -- build/bin/splaven -- $b/bench_baseline

key=bench-merchant-key
fields="money=1.00&out_trade_no=B1&pid=1001&trade_no=T1&trade_status=TRADE_SUCCESS"
sign=$(printf '%s%s' "$fields" "$key" | md5sum | cut -d' ' -f1)
cat >"$work/notify.json" <<JSON
{"jsonrpc":"2.0","id":"1","method":"payment.notify","params":{"params":{"money":"1.00","out_trade_no":"B1","pid":"1001","trade_no":"T1","trade_status":"TRADE_SUCCESS","sign":"$sign","sign_type":"MD5"},"config":{"key":"$key"}}}
JSON
bench "quorra payment.notify (no exchange) vs static C" 1.2 3 \
  $b/bench_runner "$runs" "$work/notify.json" "$work/notify.json" -- build/bin/quorra -- $b/bench_baseline

answer='{"code":1,"status":1,"trade_no":"T1","money":"1.00"}'
for scheme in http https; do
  cat >"$work/query-$scheme.json" <<JSON
{"jsonrpc":"2.0","id":"2","method":"payment.query","params":{"out_trade_no":"B1","config":{"api_url":"$scheme://127.0.0.1:@PORT@","pid":"1001","key":"$key"}}}
JSON
done

bench "quorra payment.query, plain HTTP on a loopback gateway, vs static C" 2.2 6 \
  "${no_proxy_env[@]}" $b/bench_runner --serve "$answer" --expect '"trade_no":"T1"' "$((runs / 3))" \
  "$work/query-http.json" /dev/null -- build/bin/quorra -- $b/bench_baseline

bench "quorra payment.query, plain HTTP, vs curl fetching the same URL" 1.2 6 \
  "${no_proxy_env[@]}" $b/bench_runner --serve "$answer" "$((runs / 3))" "$work/query-http.json" /dev/null \
  -- build/bin/quorra \
  -- "$(command -v curl)" -s -o /dev/null "http://127.0.0.1:@PORT@/api.php?act=order&key=$key&out_trade_no=B1&pid=1001"

# HTTPS: a test CA trusted the way the end-to-end tests trust it, in a
# private mount namespace whose /etc/ssl/certs is a copy of the system's
# folder with the CA hashed in (Debian's layout), or holds only the bundle
# with the CA appended (a slim container's); the program runs unchanged.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=mode bench CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$work/server.key" \
  -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null
mkdir "$work/certs"
cp -a /etc/ssl/certs/. "$work/certs/"
cp "$work/ca.pem" "$work/certs/mode-bench-ca.pem"
hash=$(openssl x509 -noout -subject_hash -in "$work/ca.pem")
n=0
while [ -e "$work/certs/$hash.$n" ]; do n=$((n + 1)); done
ln -s mode-bench-ca.pem "$work/certs/$hash.$n"
mkdir "$work/bundle-only"
cat /etc/ssl/certs/ca-certificates.crt "$work/ca.pem" >"$work/bundle-only/ca-certificates.crt"

# https_bench <title> <ratio target> <RSS target> <folder mounted over /etc/ssl/certs>
https_bench() {
  bench "$1" "$2" "$3" \
    "${no_proxy_env[@]}" env -u SSL_CERT_FILE -u SSL_CERT_DIR unshare -m --propagation private sh -c \
    'mount --bind "$0" /etc/ssl/certs && exec "$@"' "$4" \
    $b/bench_runner --serve-tls "$work/server.pem" "$work/server.key" "$answer" \
    --expect '"trade_no":"T1"' "$((runs / 3))" \
    "$work/query-https.json" /dev/null -- build/bin/quorra -- $b/bench_baseline
}
https_bench "quorra payment.query, HTTPS checked against the system store, vs static C" 4.5 6 "$work/certs"
https_bench "quorra payment.query, HTTPS against a bundle-only store (every root parsed), vs static C" - - \
  "$work/bundle-only"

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

# Masking: a peer's echo of 15 MiB holding four long secrets in every form
# the masking reads, and the inputs that make it look deepest.
echo "Masking a 15 MiB echo (target: <= 3 s and <= 128 MiB peak each)"
for shape in echo base64 percent escapes; do
  $b/bench_mask "$shape" $((15 * 1024 * 1024)) |
    awk '{ printf "%s  time %s, memory %s\n", $0, ($4 <= 3 ? "met" : "MISSED"), ($7 <= 128 ? "met" : "MISSED") }'
done

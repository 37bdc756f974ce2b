#!/usr/bin/env bash
# splaven.exe under wine against the Linux splaven: on a generated table of
# requests and of bad inputs (the fuzz corpus among them) both must write
# the same bytes, times masked; the Windows program must keep the frame's
# promises (one line or none, exit status 0, nothing on standard error).
# Every other Windows program gets the fuzz corpus and the bad inputs the
# frame refuses, with the same checks against its Linux twin.
# Usage: compare.sh <Linux bin dir> <Windows bin dir> <work dir>
# Needs WINEPREFIX with a running wineserver (scripts/test-windows.sh).
set -euo pipefail
linux_bin=$1 windows_bin=$2 work=$3
linux=$linux_bin/splaven exe=$windows_bin/splaven.exe
here=$(cd "$(dirname "$0")" && pwd)
wine_run=$here/../../scripts/wine-run.sh
corpus=$here/../../fuzz/corpus
cases=$work/cases
mkdir -p "$cases"

n=0
add() {  # add <bytes as printf %b>
  printf '%b' "$1" >"$cases/$(printf %04d "$n").in"
  n=$((n + 1))
}
add_file() {
  cp "$1" "$cases/$(printf %04d "$n").in"
  n=$((n + 1))
}

# Requests: every method and action over a rotation of ids, instances and
# payloads, so that each reader and writer path runs on both systems.
ids=('"1"' '7' 'null' '"\\u00e9-\\ud83d\\ude00"' '""' '-0' '1e3')
instances=(
  '{}'
  '{"id":"42","hostname":"web-1","status":"active","cycle":"annually"}'
  '{"id":" 7 ","cycle":"one_time"}'
  '{"id":7,"cycle":"quarterly","status":null}'
  '{"id":"x<y>&z","cycle":"daily","status":"suspended"}'
  '{"id":"中文","hostname":"","cycle":"biennially"}'
  '{"id":"9","cycle":"semi_annually","hostname":"\\u2028\\u2029"}'
  '{"id":"10","cycle":"triennially"}'
  '{"id":"11","cycle":"hourly"}'
  '{"id":"12","cycle":"weird"}'
  'null'
  '"not an object"'
)
extras=(
  ''
  ',"snapshot":{"alias":"box <1>"},"plugin_fields":{"n":1000000},"product_config_values":[]'
  ',"snapshot":null,"product_config_values":[{"k":"v","f":1.5e300,"i":-12345678901234567890}]'
  ',"plugin_fields":{"s":"tab\\there \\"q\\" \\\\ \\/ \\b\\f\\n\\r","z":0.1,"e":1e-7,"big":1e21}'
  ',"snapshot":{"alias":"alias-host","upstream_params":{"a":[1,2,{"b":false}]}},"config":{"k":"v"}'
  ',"product_config_values":null,"action_payload":{"x":true}'
  ',"snapshot":[]'
  ',"plugin_fields":"text"'
)
methods=(provision.create provision.manage provision.renew payment.notify "")
actions=(sync terminate open-panel reboot "")
i=0
for method in "${methods[@]}"; do
  for action in "${actions[@]}"; do
    for k in 0 1 2; do
      id=${ids[$(((i + k) % ${#ids[@]}))]}
      inst=${instances[$(((i * 5 + k) % ${#instances[@]}))]}
      extra=${extras[$(((i + 3 * k) % ${#extras[@]}))]}
      add "{\"jsonrpc\":\"2.0\",\"id\":$id,\"method\":\"$method\",\"params\":{\"instance\":$inst,\"action\":\"$action\"$extra}}"
    done
    i=$((i + 1))
  done
done
for inst in "${instances[@]}"; do
  add "{\"jsonrpc\":\"2.0\",\"id\":\"c\",\"method\":\"provision.create\",\"params\":{\"instance\":$inst}}"
done

# Bad input: the fuzz corpus and the shapes the frame must refuse.
# The cases marked with `all` (the fuzz corpus, and the shapes the frame
# refuses in every program) also go to the other programs.
all_cases=()
all() { all_cases+=($((n - 1))); }
for f in "$corpus"/*/*; do
  add_file "$f"
  all
done
add ''
all
add ' \n'
add 'null'
add '[]'
add '{'
all
add '{"jsonrpc":"2.0"'
add '\xff\xfe{}'
all
add '\xef\xbb\xbf{"jsonrpc":"2.0","id":"1","method":"provision.create","params":{}}'
add '{"jsonrpc":"2.0","id":"a\x00b","method":"provision.create","params":{}}'
all
add '{"jsonrpc":"2.0","id":"1","method":"provision.create","params":{}}{"jsonrpc":"2.0"}'
all
add '{"jsonrpc":"2.0","id":"1","method":"provision.create","params":{}} trailing'
add '{"jsonrpc":"2.0",\r\n"id":"1",\r\n"method":"provision.manage","params":{"action":"sync"}}\r\n'
add '{"jsonrpc":"2.0","id":"\\ud800","method":"provision.create","params":{"snapshot":{"alias":"\\udc00x"}}}'
add '{"jsonrpc":"2.0","id":"\xc3\x28","method":"provision.create","params":{}}'
add '{"jsonrpc":"2.0","id":"1","id":"2","method":"provision.create","params":{}}'
add '{"jsonrpc":"2.0","id":1e999,"method":"provision.create","params":{}}'
add '{"jsonrpc":"2.0","id":"1","method":"provision.create","params":{"plugin_fields":{"n":123456789012345678901234567890}}}'
add '{"jsonrpc":"2.0","id":"1","method":"provision.create","params":{"instance":{"id":"\x01"}}}'
add '{"jsonrpc":"2.0","id":"1","method":"provision.create","params":[1,2]}'
all
add '{"jsonrpc":"1.0","id":"1","method":"provision.create","params":{}}'
add "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"method\":\"provision.create\",\"params\":{\"snapshot\":{\"alias\":\"$(printf 'x%.0s' $(seq 100000))\"}}}"
# Nesting at the limit (echoed back whole) and one past it.
deep() {  # deep <levels of the snapshot's own nesting>
  local open close
  open=$(printf '{"a":%.0s' $(seq "$1"))
  close=$(printf '}%.0s' $(seq "$1"))
  add "{\"jsonrpc\":\"2.0\",\"id\":\"d\",\"method\":\"provision.create\",\"params\":{\"snapshot\":${open}1${close}}}"
}
deep 9997
deep 9998
add "$(printf '[%.0s' $(seq 10000))$(printf ']%.0s' $(seq 10000))"
add "$(printf '[%.0s' $(seq 10001))$(printf ']%.0s' $(seq 10001))"
all
add "$(printf '[%.0s' $(seq 200000))"

# Runs every case through both programs and checks it, many at a time;
# each failed check leaves a line in <case>.fail.
run_case() {  # run_case <linux> <exe> <wine-run> <case>
  local c=$4 rc lines
  # Pipes at both ends, as the host connects a plug-in: end of input is
  # the writer closing its end.
  cat "$c" | "$1" 2>/dev/null | cat >"$c.lout"
  # Under heavy load wine now and then fails to start a process at all:
  # exit status 1 with nothing written anywhere, which no plug-in does. Only
  # that outcome gets one more run.
  for attempt in 1 2; do
    cat "$c" | "$3" "$2" 2>"$c.werr" | cat >"$c.wout"
    rc=${PIPESTATUS[1]}
    if [ "$rc" != 1 ] || [ -s "$c.wout" ] || [ -s "$c.werr" ]; then break; fi
  done
  {
    [ "$rc" = 0 ] || echo "exit status $rc under wine"
    # wine's own TLS complaints are tolerated, nothing else.
    if grep -qv '^GnuTLS error:' "$c.werr"; then echo "standard error: $(head -c 300 "$c.werr")"; fi
    lines=$(wc -l <"$c.wout")
    if [ -s "$c.wout" ] && { [ "$lines" -ne 1 ] || [ -n "$(tail -c 1 "$c.wout")" ]; }; then
      echo "more or less than one whole line"
    fi
    # Times are masked: the two runs read the clock at different moments.
    local mask='s/[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z/<time>/g'
    if ! cmp -s <(sed -E "$mask" "$c.lout") <(sed -E "$mask" "$c.wout"); then
      echo "output differs from Linux: $(diff <(sed -E "$mask" "$c.lout") <(sed -E "$mask" "$c.wout") | head -c 600 | tr '\n' ' ')"
    fi
  } >"$c.fail"
}
export -f run_case
printf '%s\n' "$cases"/*.in | xargs -P "${MODE_JOBS:-$(nproc)}" -I{} bash -c 'run_case "$@"' _ "$linux" "$exe" "$wine_run" {}

# The other programs on the fuzz corpus and the inputs the frame refuses.
for w in "$windows_bin"/*.exe; do
  name=$(basename "$w" .exe)
  [ "$name" != splaven ] || continue
  [ -x "$linux_bin/$name" ] || { echo "compare: no Linux $name to compare with" >&2; exit 1; }
  mkdir -p "$work/others/$name"
  for i in "${all_cases[@]}"; do
    f=$(printf %04d "$i").in
    cp "$cases/$f" "$work/others/$name/$f"
    printf '%s %s %s\n' "$linux_bin/$name" "$w" "$work/others/$name/$f"
  done
done | xargs -P "${MODE_JOBS:-$(nproc)}" -L1 bash -c 'run_case "$2" "$3" "$1" "$4"' _ "$wine_run"

failures=0
fail() {
  echo "compare: ${1#"$work"/}: $2" >&2
  failures=$((failures + 1))
}
for c in "$cases"/*.in "$work"/others/*/*.in; do
  [ -f "$c.fail" ] || continue
  while IFS= read -r line; do fail "$c" "$line"; done <"$c.fail"
done

# A host that stops reading: the failed write ends the call quietly.
set +e
"$wine_run" "$exe" <"$cases/0000.in" 2>"$work/closed.err" | true
rc=${PIPESTATUS[0]}
set -e
[ "$rc" = 0 ] || fail closed-output "exit status $rc with the output closed"
[ ! -s "$work/closed.err" ] || fail closed-output "standard error: $(head -c 300 "$work/closed.err")"

# The Windows clock: a one-time instance expires 3650 days from now.
clock_case=$cases/clock.json
printf '%s' '{"jsonrpc":"2.0","id":"t","method":"provision.create","params":{"instance":{"id":"1","cycle":"one_time"}}}' >"$clock_case"
before=$(date +%s)
expires=$("$wine_run" "$exe" <"$clock_case" | sed -nE 's/.*"expires_at":"([^"]+)".*/\1/p')
after=$(date +%s)
got=$(date -u -d "$expires" +%s 2>/dev/null || echo 0)
want=$((3650 * 86400))
if ((got < before + want || got > after + want)); then
  fail "$clock_case" "expires_at $expires is not 3650 days after the call"
fi

echo "compare: $n cases for splaven, $(ls "$work"/others/*/*.in.fail 2>/dev/null | wc -l) for the other programs, $failures failures"
((failures == 0))

#!/usr/bin/env bash
# Tests the Windows build (scripts/build-windows.sh) under wine64: the unit
# tests through CTest with wine as the cross-compiling emulator, the WinHTTP
# backend and the e-mail programs (Winsock, Schannel) against the native
# fake peers, the end-to-end suites against the Windows programs, then the
# programs byte for byte against the Linux build (splaven on a generated
# table of requests, every program on bad input).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${MODE_JOBS:-$(nproc)}
if [ ! -f build-windows/CTestTestfile.cmake ]; then
  echo "test-windows: build the Windows programs and tests first (scripts/build-windows.sh)" >&2
  exit 1
fi

# The Linux programs to compare with and the Linux side of the HTTP tests
# (their fake peers), built as scripts/test.sh builds them.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DMODE_TESTS=ON >/dev/null
cmake --build build -j "$jobs" >/dev/null

# A private prefix per run: wine keeps what it learns (trusted roots among
# it) in the prefix. Its server stays up for the whole run, and the first
# process has nothing but /dev/null: wine hands a first process's standard
# streams to its background services, and a pipe held there would never
# see its end.
work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
cleanup() {
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
/usr/lib/wine/wineserver -p
/usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1

echo "== Windows unit tests under wine"
ctest --test-dir build-windows --output-on-failure -j "$jobs"

echo "== the WinHTTP backend under wine against native fake peers"
MODE_WINDOWS_PROBE=$PWD/build-windows/tests/http_probe.exe \
  ctest --test-dir build --output-on-failure -R '^windows_http_e2e_test$'

echo "== the Windows e-mail programs under wine against the native fake SMTP server"
MODE_WINDOWS_BIN_DIR=$PWD/build-windows/bin \
  ctest --test-dir build --output-on-failure -R '^windows_email_e2e_test$'

echo "== the end-to-end suites against the Windows programs under wine"
# The Linux suites with their native fake peers, each program started
# through wine; a suite whose programs are not built for Windows yet is
# left out, named.
e2e=()
for f in tests/*_e2e.cmake; do
  suite=$(basename "$f" .cmake)_test
  # The Windows-only suites ran above.
  case $suite in windows_*) continue ;; esac
  missing=""
  for p in $(sed -n "s/^ *add_dependencies($suite \(.*\))\$/\1/p" "$f"); do
    [ -f "build-windows/bin/$p.exe" ] || missing+=" $p"
  done
  if [ -n "$missing" ]; then
    echo "test-windows: $suite left out, not built for Windows:$missing"
  else
    e2e+=("$suite")
  fi
done
MODE_PROGRAM_DIR=$PWD/build-windows/bin MODE_PROGRAM_SUFFIX=.exe MODE_PROGRAM_LAUNCHER=$PWD/scripts/wine-run.sh \
  ctest --test-dir build --output-on-failure -j "$jobs" -R "^($(IFS='|'; echo "${e2e[*]}"))\$"

echo "== the Windows programs against the Linux ones"
bash tests/windows/compare.sh build/bin build-windows/bin "$work"

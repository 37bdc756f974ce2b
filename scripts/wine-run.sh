#!/usr/bin/env bash
# Runs one Windows program under wine64, as CTest's cross-compiling
# emulator and for the Windows test scripts. The caller has prepared
# WINEPREFIX and started its wineserver (scripts/test-windows.sh does).
# The loader is called directly: the `wine` wrapper looks for a 32-bit
# wine first.
set -euo pipefail
: "${WINEPREFIX:?wine-run: WINEPREFIX is not set (run the tests through scripts/test-windows.sh)}"
export WINEDEBUG=${WINEDEBUG:--all}
exec /usr/lib/wine/wine64 "$@"

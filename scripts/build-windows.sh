#!/usr/bin/env bash
# Builds the programs as fully static 64-bit Windows console programs with
# Debian's mingw-w64 (posix-thread flavour) into build-windows/bin/<name>.exe,
# and the unit tests beside them (MODE_TESTS=OFF in the environment skips
# those). Installs what it needs first, as scripts/setup.sh does.
set -euo pipefail
cd "$(dirname "$0")/.."

# The cross compilers, the mingw headers and libraries (zlib among them),
# GoogleTest's source (built with the cross compiler) and wine64 to run the
# tests.
bash scripts/setup.sh cmake ninja-build \
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
  libz-mingw-w64-dev googletest wine64

cmake --no-warn-unused-cli -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DMODE_TESTS="${MODE_TESTS:-ON}" >/dev/null
cmake --build build-windows -j "${MODE_JOBS:-$(nproc)}"

# Every program must load with nothing but the DLLs every Windows has.
# (Libraries a program needs only for some calls are loaded when first
# used, never imported: importing costs every call.)
allowed='^(kernel32|msvcrt|bcrypt|advapi32|ws2_32|crypt32|secur32|ntdll)\.dll$'
status=0
for exe in build-windows/bin/*.exe; do
  while read -r dll; do
    if ! grep -qiE "$allowed" <<<"$dll"; then
      echo "build-windows: $exe imports $dll" >&2
      status=1
    fi
  done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
done
((status == 0)) || exit 1

echo "Built for Windows: $(cd build-windows/bin && ls *.exe | tr '\n' ' ')"
# Every program has a Windows build: one left out is a fault.
not_built=$(cat build-windows/unavailable-programs.txt)
if [ -n "$not_built" ]; then
  echo "build-windows: not built for Windows: ${not_built//;/ }" >&2
  exit 1
fi
for dir in mode/*/*/; do
  [[ $dir == mode/shared/* ]] && continue
  name=$(basename "$dir")
  if [ -f "$dir/CMakeLists.txt" ] && [ ! -f "build-windows/bin/$name.exe" ]; then
    echo "build-windows: build-windows/bin/$name.exe is missing" >&2
    exit 1
  fi
done

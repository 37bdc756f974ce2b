#!/usr/bin/env bash
# Installs, as root and idempotently, the Debian packages that the build, the
# tests and the benchmark need, then the static libcurl (scripts/build-curl.sh).
# Safe to run again on a machine that has them.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev
  libssl-dev libcurl4-openssl-dev
  libcpp-httplib-dev zlib1g-dev
  util-linux iproute2 openssl ca-certificates
  curl
  python3 python3-aiosmtpd
  libnghttp2-dev autoconf automake libtool dpkg-dev patch
)
# More packages may be named on the command line (scripts/build-windows.sh
# installs its cross toolchain and wine this way).
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: needs root to install: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The programs link a static libcurl built from Debian's curl source; built
# once per curl version and cached outside the work tree.
bash "$(dirname "$0")/build-curl.sh"

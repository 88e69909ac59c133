#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need, from Debian 12
# packages. Safe to run again: apt leaves installed packages alone (--no-upgrade).
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config xz-utils
  libboost-dev libboost-thread-dev libboost-chrono-dev libboost-system-dev
  libboost-filesystem-dev libboost-program-options-dev libboost-date-time-dev
  libssl-dev libprotobuf-dev protobuf-compiler lzma-dev libgtest-dev libgmock-dev
  nginx-light squid apache2-utils openssl curl ca-certificates time procps
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  # policy-rc.d keeps the packages' own nginx and squid services from starting:
  # the tests start their own instances on free loopback ports.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod +x /usr/sbin/policy-rc.d
    trap '$sudo rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $sudo apt-get install -y -qq --no-install-recommends --no-upgrade "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the benchmarks and the package check
# need, when missing.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libbenchmark-dev
          libtinyxml-dev zlib1g-dev bsdutils util-linux faketime libfaketime tzdata
          libsystemd-dev pkg-config
          dpkg-dev systemd man-db groff-base adduser init-system-helpers)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

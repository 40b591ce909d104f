#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the benchmarks and the package check
# need, when missing. rsyslog is a test client (a relay to the server over TCP, over TLS with
# each of its two stream drivers, and over RELP, run by the tests in the foreground); its
# system service is kept from starting while it is installed. The tests make their
# certificates with openssl.
# iproute2, nftables and conntrack build the balancer test's network namespaces and rules;
# e2fsprogs and mount give the journal's reboot test its ext4 image on a loop device.
set -euo pipefail
packages=(cmake ninja-build g++ clang lld libclang-rt-14-dev libgtest-dev libbenchmark-dev
          libtinyxml-dev zlib1g-dev bsdutils util-linux faketime libfaketime tzdata rsyslog
          libssl-dev openssl rsyslog-gnutls rsyslog-openssl rsyslog-relp
          libsystemd-dev pkg-config iproute2 nftables conntrack e2fsprogs mount
          dpkg-dev systemd man-db groff-base adduser init-system-helpers)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    # No service of a package installed here may start: policy-rc.d refuses them (exit 101).
    policy=/usr/sbin/policy-rc.d
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
        $SUDO chmod 755 "$policy"
        trap '$SUDO rm -f "$policy"' EXIT
    fi
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

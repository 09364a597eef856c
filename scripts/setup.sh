#!/usr/bin/env bash
# Installs, as root and only where missing, everything both builds (i386 and x86_64) need.
# Idempotent: quiet and quick when every package is already there.
set -euo pipefail

# clang and its runtimes (libFuzzer, the sanitizers) build the fuzz targets; the
# bridge tests start nats-server and make their TLS certificates with openssl; the
# counters tests parse zodvr-stat's output with the Prometheus client's parser; the
# service benchmark counts instructions under valgrind's callgrind (both ABIs' tools).
native=(build-essential g++-multilib cmake pkg-config util-linux clang libclang-rt-14-dev
        nats-server openssl lintian dpkg-dev fakeroot systemd python3 python3-prometheus-client
        valgrind)
# Libraries needed for both architectures.
dual=(libwxgtk3.2-dev libdaemon-dev libboost-filesystem-dev libboost-system-dev
      libgoogle-perftools-dev libtinyxml-dev libgtest-dev libbenchmark-dev
      libsystemd-dev libnats-dev libmicrohttpd-dev)

# Native packages are named without an architecture: some (lintian, dpkg-dev) are
# built for all of them, and dpkg knows those by their bare name only.
wanted=("${native[@]}")
for p in "${dual[@]}"; do wanted+=("$p:amd64" "$p:i386"); done

missing=()
for p in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages: ${missing[*]}; run this script as root" >&2
    exit 1
fi
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

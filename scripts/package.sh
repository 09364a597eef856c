#!/usr/bin/env bash
# Builds the Debian packages zodvrserver, zodvrserver-dev and zodvrserver-bridge
# for both ABIs (i386 and amd64, from the i386 and x86_64 builds) into
# build/packages/ and checks them with lintian, whose errors and warnings fail the
# script.
#   scripts/package.sh           set up, build both presets, package, check
#   scripts/package.sh --built   package and check the build trees as they are
set -euo pipefail
cd "$(dirname "$0")/.."
# The packaged files keep the modes of the build: no group or other write bits.
umask 022

out=build/packages
if [ "${1:-}" != --built ]; then
    if [ "$(id -u)" -eq 0 ]; then bash scripts/setup.sh; else sudo bash scripts/setup.sh; fi
    for preset in i386 x86_64; do
        cmake --preset "$preset" >/dev/null
        cmake --build "build/$preset" -j "$(nproc)"
    done
fi

mkdir -p "$out"
rm -f "$out"/*.deb
for preset in i386 x86_64; do
    echo "=== package: $preset"
    (cd "build/$preset" && cpack -B "$PWD/../../$out" >/dev/null)
done
rm -rf "$out/_CPack_Packages"
ls -1 "$out"/*.deb

echo "=== lintian"
lintian --fail-on error,warning "$out"/*.deb
echo "=== packages clean"

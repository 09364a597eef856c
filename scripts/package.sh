#!/usr/bin/env bash
# Builds the Debian packages zodvrserver, zodvrserver-dev and zodvrserver-bridge
# for both ABIs (i386 and amd64, from the i386 and x86_64 builds) into
# build/packages/, checks them with lintian, whose errors and warnings fail the
# script, and installs the SDK packages of both ABIs together.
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

# The SDK packages of both ABIs installed together by dpkg into a scratch root: the
# installed examples build for each ABI by CMake, and with one ABI's package
# removed, a build for that ABI is refused by name.
echo "=== SDK packages of both ABIs together"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
dpkg=(dpkg --root="$root" --log=/dev/null)
[ "$(id -u)" -eq 0 ] || dpkg+=(--force-not-root)
native=$(dpkg --print-architecture)
[ "$native" = i386 ] || "${dpkg[@]}" --add-architecture i386
[ "$native" = amd64 ] || "${dpkg[@]}" --add-architecture amd64
"${dpkg[@]}" --install "$out"/zodvrserver-dev_*_i386.deb "$out"/zodvrserver-dev_*_amd64.deb >/dev/null
consumer() {  # ABI (i386 or amd64), build folder; configures and builds the installed examples
    local args=(-S "$root/usr/share/doc/zodvrserver-dev/examples" -B "$2" -DCMAKE_PREFIX_PATH="$root/usr")
    [ "$1" = i386 ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$root/usr/share/cmake/zodvr/i386.cmake")
    cmake "${args[@]}" >"$2.log" 2>&1 && cmake --build "$2" >>"$2.log" 2>&1
}
for abi in i386 amd64; do
    consumer "$abi" "$root/build-$abi" || { cat "$root/build-$abi.log"; echo "=== $abi examples FAILED"; exit 1; }
    echo "$abi: the installed examples build"
done
"${dpkg[@]}" --remove zodvrserver-dev:amd64 >/dev/null
if consumer amd64 "$root/build-refused" ||
    ! grep -q 'zodvrserver-dev:amd64' "$root/build-refused.log"; then
    cat "$root/build-refused.log"; echo "=== a 64-bit build without its SDK was not refused by name"; exit 1
fi
echo "amd64 without its package: refused, naming zodvrserver-dev:amd64"
echo "=== packages clean"

#!/usr/bin/env bash
# Sets up, builds and runs every test: the i386 and x86_64 builds, the x86_64 tests
# under AddressSanitizer+UndefinedBehaviorSanitizer, the threaded ones and those
# that run the service binary under ThreadSanitizer. Exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
# Run as root, the service refuses plugin files that group or others may write;
# the test plugins and their directories are made with this mask.
umask 022

if [ "$(id -u)" -eq 0 ]; then bash scripts/setup.sh; else sudo bash scripts/setup.sh; fi || exit 1

jobs=$(nproc)
failed=0
run() {  # preset, ctest arguments...
    local preset=$1; shift
    echo "=== $preset: configure and build"
    if ! { cmake --preset "$preset" >/dev/null && cmake --build "build/$preset" -j "$jobs"; }; then
        echo "=== $preset: BUILD FAILED"; failed=1; return
    fi
    echo "=== $preset: test"
    ctest --test-dir "build/$preset" --output-on-failure -j "$jobs" "$@" || failed=1
}

run i386
run x86_64
run asan
run tsan -L "threaded|e2e"

if [ $failed -ne 0 ]; then echo "=== SOME TESTS FAILED"; exit 1; fi
echo "=== ALL TESTS PASSED"

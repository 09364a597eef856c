#!/usr/bin/env bash
# Soaks the real service of the i386 and the x86_64 build: the soak test with
# EVENTS events (default 10 000 000) and SEED (default: a fresh one, printed).
# Builds the presets that are missing. Prints the counts, the resident size and
# tcmalloc's figures (allocated bytes at the start, after warm-up and at the end;
# what the allocator keeps free in its caches). Exits non-zero when an event was
# lost, a kept buffer not released, a delivery wrong, or the allocated bytes grew
# by more than 1 MiB from the start to the end.
#   scripts/soak.sh [EVENTS [SEED]]
set -uo pipefail
cd "$(dirname "$0")/.."
umask 022  # run as root, the service refuses plugin files that others may write

events=${1:-10000000}
seed=${2:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
echo "=== soak: $events events, seed $seed"
failed=0
for preset in i386 x86_64; do
    test=build/$preset/tests/soak_e2e_test
    if [ ! -x "$test" ] || [ ! -x "build/$preset/zodvrserver" ]; then
        echo "=== $preset: configure and build"
        if ! { cmake --preset "$preset" >/dev/null && cmake --build "build/$preset" -j "$(nproc)"; }; then
            echo "=== $preset: BUILD FAILED"; failed=1; continue
        fi
    fi
    echo "=== $preset"
    ZO_SOAK_EVENTS=$events ZO_SOAK_SEED=$seed "$test" --gtest_brief=1 || failed=1
done
if [ $failed -ne 0 ]; then echo "=== SOAK FAILED (seed $seed)"; exit 1; fi
echo "=== SOAK PASSED"

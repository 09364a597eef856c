#!/usr/bin/env bash
# Sets up, builds and runs every test: the i386 and x86_64 builds, a round of the
# x86_64 build's threaded and end-to-end tests on a busy machine, the clang build
# that checks the locks' annotations, the x86_64 tests
# under AddressSanitizer+UndefinedBehaviorSanitizer, the threaded ones and those
# that run the service binary under ThreadSanitizer, the packages of both builds
# through lintian, and each fuzz target over its seed corpus for a bounded number of
# inputs. Exits non-zero on any failure.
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

# Each fuzz target runs fuzz_runs inputs, its seed corpus and mutations of it: a few
# seconds for all three. Inputs it finds go to a scratch directory, crashes to
# fuzz/crashes/.
fuzz_runs=5000
fuzz() {
    echo "=== fuzz: configure and build"
    if ! { cmake --preset fuzz >/dev/null && cmake --build build/fuzz -j "$jobs" --target fuzzers; }; then
        echo "=== fuzz: BUILD FAILED"; failed=1; return
    fi
    local scratch target files
    scratch=$(mktemp -d)
    # core.xml is saved with an fsync, which costs nothing in memory.
    files=$scratch
    [ -w /dev/shm ] && files=/dev/shm
    mkdir -p fuzz/crashes
    for target in core_xml library_check dispatch; do
        echo "=== fuzz: $target, $fuzz_runs inputs"
        mkdir -p "$scratch/$target"
        if ! TMPDIR=$files "build/fuzz/fuzz/${target}_fuzz" -runs=$fuzz_runs -seed=1 -artifact_prefix="fuzz/crashes/$target-" \
            "$scratch/$target" "fuzz/corpus/$target" >"$scratch/$target.log" 2>&1; then
            tail -n 40 "$scratch/$target.log"
            echo "=== fuzz: $target FAILED"; failed=1
        fi
    done
    rm -rf "$scratch"
}

run i386
run x86_64
# The threaded and end-to-end tests of the x86_64 build once more, all at once beside
# a busy loop on every CPU: about 75 s on two cores.
if [ -f build/x86_64/CTestTestfile.cmake ]; then
    bash scripts/stress-tests.sh 1 build/x86_64 || failed=1
fi
# The core built by clang with its thread-safety analysis, whose warnings are errors:
# a build that checks the locks, with nothing to run.
echo "=== clang: configure and build"
if ! { cmake --preset clang >/dev/null && cmake --build --preset clang -j "$jobs"; }; then
    echo "=== clang: BUILD FAILED"; failed=1
fi
# The Debian packages of both builds, checked by lintian.
bash scripts/package.sh --built || { echo "=== packages FAILED"; failed=1; }
run asan
run tsan -L "threaded|e2e"
fuzz

if [ $failed -ne 0 ]; then echo "=== SOME TESTS FAILED"; exit 1; fi
echo "=== ALL TESTS PASSED"

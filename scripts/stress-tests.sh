#!/usr/bin/env bash
# Runs the threaded tests and those that run the service binary (ctest labels
# "threaded" and "e2e") of a built tree ROUNDS times (default 5), each round side by
# side in a random order, while busy loops of its own keep every CPU of the machine
# taken. Prints every failure with its round and its output, the rounds, the
# tests per round and the time; exits non-zero on any failure. Builds nothing.
#   scripts/stress-tests.sh [ROUNDS] [BUILD_DIR]
# STRESS_JOBS: tests at once (default: the CPUs this script may use, nproc);
# STRESS_LOAD: busy loops (default: as many); STRESS_EXCLUDE: a ctest regular
# expression of tests to leave out (default: none).
set -uo pipefail
cd "$(dirname "$0")/.."
umask 022  # run as root, the service refuses plugin files that others may write

rounds=${1:-5}
build=${2:-build/x86_64}
cpus=$(nproc)
jobs=${STRESS_JOBS:-$cpus}
load=${STRESS_LOAD:-$cpus}
exclude=${STRESS_EXCLUDE:-}
labels="threaded|e2e"

if [ ! -f "$build/CTestTestfile.cmake" ]; then
    echo "=== stress: $build is no built tree (build it first)"; exit 2
fi
select=(-L "$labels")
[ -n "$exclude" ] && select+=(-E "$exclude")
count=$(ctest --test-dir "$build" -N "${select[@]}" | sed -n 's/^Total Tests: //p')
if [ -z "$count" ] || [ "$count" -eq 0 ]; then
    echo "=== stress: no test labelled $labels in $build"; exit 2
fi

logs=$(mktemp -d)
hogs=()
stop_load() {
    local pid
    for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${hogs[@]}"; do wait "$pid" 2>/dev/null; done
    hogs=()
}
cleanup() { stop_load; rm -rf "$logs"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

for ((i = 0; i < load; ++i)); do
    ( while :; do :; done ) &
    hogs+=($!)
done

echo "=== stress: $rounds rounds of $count tests of $build, $jobs at once, beside $load busy loops"
start=$SECONDS
failures=0
failed_rounds=0
for ((round = 1; round <= rounds; ++round)); do
    log=$logs/round-$round.log
    ctest --test-dir "$build" "${select[@]}" -j "$jobs" --schedule-random --output-on-failure >"$log" 2>&1
    # "n/m Test #k: name ....***Failed  1.23 sec", or ***Timeout, ***Exception: ...,
    # ***Not Run.
    mapfile -t bad < <(sed -n 's@^ *[0-9]*/[0-9]* Test *#[0-9]*: \([^ ]*\) \.*\*\{0,3\}\(Failed\|Timeout\|Exception\|Not Run\).*@\1@p' "$log")
    if [ ${#bad[@]} -eq 0 ] && grep -q '^100% tests passed' "$log"; then
        echo "=== round $round: all $count passed ($((SECONDS - start)) s so far)"
        continue
    fi
    failed_rounds=$((failed_rounds + 1))
    if [ ${#bad[@]} -eq 0 ]; then
        # ctest itself failed, or its summary names nothing: show all it wrote.
        failures=$((failures + 1))
        echo "=== round $round: FAILED; ctest wrote:"
        cat "$log"
        continue
    fi
    failures=$((failures + ${#bad[@]}))
    for name in "${bad[@]}"; do
        echo "=== round $round: $name FAILED; its output:"
        # From the test's status line up to the next test's status line or the summary.
        awk -v name="$name" '
            /^ *[0-9]+\/[0-9]+ Test *#[0-9]+: / { show = ($0 ~ ("#[0-9]+: " name " ")) }
            /^[0-9]+% tests passed/ { show = 0 }
            show' "$log"
    done
done
stop_load
took=$((SECONDS - start))
echo "=== stress: $rounds rounds x $count tests in $took s: $failures failures in $failed_rounds rounds"
[ "$failures" -eq 0 ]

#!/usr/bin/env bash
# Runs one fuzz target for longer: scripts/fuzz.sh TARGET [SECONDS] (default 60).
# TARGET is core_xml, library_check or dispatch. Builds the fuzz preset first where
# needed. Starts from the seed corpus in fuzz/corpus/TARGET, which it leaves as it
# is: inputs it finds go to build/fuzz/corpus/TARGET, crashes to fuzz/crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 TARGET [SECONDS]" >&2
    exit 2
fi
target=$1
seconds=${2:-60}
if [ ! -d "fuzz/corpus/$target" ]; then
    echo "fuzz: no target $target (one of: $(ls fuzz/corpus | tr '\n' ' '))" >&2
    exit 2
fi

[ -f build/fuzz/CMakeCache.txt ] || cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target "${target}_fuzz"

mkdir -p "build/fuzz/corpus/$target" fuzz/crashes
# The targets write their files in a scratch directory; core.xml is saved with an
# fsync, which costs nothing in memory.
if [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
exec "build/fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="fuzz/crashes/$target-" "build/fuzz/corpus/$target" "fuzz/corpus/$target"

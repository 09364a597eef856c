#!/usr/bin/env bash
# Compares two service builds where single runs differ by more than the builds do: both run
# at the same time on two pairs of CPUs, then again with the pairs swapped, and each round
# gives sqrt(x_A * x_B / y_A * y_B) of the service bench's events/s, so that what the host
# does to one moment or one pair of processors cancels out. Prints every round and the
# median; a ratio above 1 means X is faster.
#
# Usage, from the project's root after both builds:
#   bench/paired_runs.sh X_BUILD Y_BUILD [ROUNDS]
# Knobs (env): CPUS_A=0,1 CPUS_B=2,3 S=188 M=4 N=4000000, X_ARGS, Y_ARGS (each build's service options)
# e.g. bench/paired_runs.sh build/x86_64 build/x86_64-off 16     # counters against a -DZO_COUNTERS=OFF build
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
X=$(realpath "$1") Y=$(realpath "$2") ROUNDS=${3:-8}
CPUS_A=${CPUS_A:-0,1} CPUS_B=${CPUS_B:-2,3} S=${S:-188} M=${M:-4} N=${N:-4000000}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zodvr-pairs.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

one() {  # build cpus args out
    ARGS=$3 SIZES=$S MS=$M N=$N REPS=1 taskset -c "$2" "$ROOT/bench/service_bench.sh" "$1" 2>"$4.err" |
        awk -v s="$S" '$1 == s { print $4 }' >"$4"
    [ -s "$4" ] || { echo "a run failed:" >&2; cat "$4.err" >&2; exit 1; }
}

echo "X: $X ${X_ARGS:-}; Y: $Y ${Y_ARGS:-}; S=$S M=$M N=$N; CPU pairs $CPUS_A and $CPUS_B"
for r in $(seq "$ROUNDS"); do
    one "$X" "$CPUS_A" "${X_ARGS:-}" "$WORK/xa" & a=$!
    one "$Y" "$CPUS_B" "${Y_ARGS:-}" "$WORK/yb"
    wait $a
    one "$X" "$CPUS_B" "${X_ARGS:-}" "$WORK/xb" & a=$!
    one "$Y" "$CPUS_A" "${Y_ARGS:-}" "$WORK/ya"
    wait $a
    awk -v r="$r" -v xa="$(cat "$WORK/xa")" -v xb="$(cat "$WORK/xb")" -v ya="$(cat "$WORK/ya")" -v yb="$(cat "$WORK/yb")" \
        'BEGIN { printf "round %d: X %d %d, Y %d %d events/s: %.3f\n", r, xa, xb, ya, yb, sqrt(xa * xb / (ya * yb)) }'
done | tee "$WORK/rounds"
awk '{ print $NF }' "$WORK/rounds" | sort -n |
    awk '{ v[NR] = $1 } END { printf "median of %d rounds: %.3f\n", NR, (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'

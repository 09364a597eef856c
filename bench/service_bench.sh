#!/usr/bin/env bash
# End-to-end benchmark of the real service: sender plugins send N events of S bytes from their
# worker threads, M receiver plugins take each one through Write on the dispatch thread.
# Reports events/s from the first send to the last delivery, with the process's peak RSS and
# minor page faults per event; every receiver must see every event in order.
#
# Usage, from the project's root after a build:
#   bench/service_bench.sh [build dir]              # default build/x86_64; build/i386 for the 32-bit service
# Knobs (env): SIZES="188 4096 65536" MS="1 4" N=<events, default by size> REPS=3
#              a size may be a comma list, e.g. 188,4096,65536: the events take its sizes in turn
#              SENDERS=<s>: s senders at once (default 1), N/s events each
#              KEEP=<k>: the first k receivers keep every buffer and release it from a spinning thread of their own
#              ATTACH='perf record -g -p {pid}': a command run beside each run, ended with SIGINT after it
#              WRAP='valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.%p': a command the service runs under
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath "${1:-$ROOT/build/x86_64}")
SERVER=$BUILD/zodvrserver
[ -x "$SERVER" ] || { echo "no service binary at $SERVER: build first" >&2; exit 1; }
SIZES=${SIZES:-"188 4096 65536"} MS=${MS:-"1 4"} REPS=${REPS:-3} KEEP=${KEEP:-0} SENDERS=${SENDERS:-1}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zodvr-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# The plugins, for the service's own ABI.
BITS=-m64
file -L "$SERVER" | grep -q "ELF 32-bit" && BITS=-m32
for p in sender receiver; do
    ${CC:-cc} $BITS -O2 -std=gnu11 -Wall -Wextra -Werror -fPIC -shared -fvisibility=hidden -pthread \
        -I"$ROOT/include" -o "$WORK/e2e_$p.so" "$ROOT/bench/e2e_$p.c"
done

# One run: prints "events/s peak-RSS-MiB faults/event", or fails.
run() {  # S M N (a multiple of SENDERS)
    local S=$1 M=$2 N=$3 stage=$WORK/stage i
    rm -rf "$stage" && mkdir -p "$stage/plugins" "$stage/protected-plugins"
    cp "$SERVER" "$stage/"
    for i in $(seq "$SENDERS"); do cp "$WORK/e2e_sender.so" "$stage/plugins/e2e_tx$i.so"; done
    for i in $(seq "$M"); do cp "$WORK/e2e_receiver.so" "$stage/plugins/e2e_rx$i.so"; done
    : >"$stage/out" && echo 0 >"$stage/slot" && echo 0 >"$stage/txslot" && mkfifo "$stage/in"
    # HOME of its own: the service takes its instance lock there.
    (cd "$stage" && HOME=$stage ZB_S=$S ZB_N=$((N / SENDERS)) ZB_SENDERS=$SENDERS ZB_KEEP=$KEEP ZB_OUT=$stage/out \
        ZB_SLOT_FILE=$stage/slot ZB_TX_SLOT_FILE=$stage/txslot exec ${WRAP:-} ./zodvrserver -d <"$stage/in" >"$stage/log" 2>&1) &
    local pid=$! deadline=$((SECONDS + 120)) attach=
    exec 3>"$stage/in"
    if [ -n "${ATTACH:-}" ]; then
        until grep -q "press any key" "$stage/log" || ! kill -0 $pid 2>/dev/null; do sleep 0.01; done
        ${ATTACH//\{pid\}/$pid} >"$stage/attach.log" 2>&1 &
        attach=$!
    fi
    until [ "$(grep -c '^rx ' "$stage/out")" -ge "$M" ] && [ "$(grep -c '^tx ' "$stage/out")" -ge "$SENDERS" ]; do
        # A refused event never arrives: the queue's bound was reached (a smaller N fits).
        if ! kill -0 $pid 2>/dev/null || [ $SECONDS -ge $deadline ] || grep -q '^tx [0-9]* [1-9]' "$stage/out"; then
            echo "the service ended, stalled or refused events; its log:" >&2
            cat "$stage/log" >&2
            exec 3>&-
            kill $pid 2>/dev/null || true
            return 1
        fi
        sleep 0.05
    done
    [ -z "$attach" ] || { kill -INT $attach; wait $attach || true; }
    echo >&3 && exec 3>&-
    wait $pid
    awk -v N="$N" -v M="$M" '
        $1 == "tx" { if (t0 == "" || $2 < t0) t0 = $2; refused += $3 }
        $1 == "rx" { if ($3 != N || $4 != 0) bad = 1; if ($5 > t1) t1 = $5; if ($6 > rss) rss = $6; if ($7 > flt) flt = $7 }
        END {
            if (bad || refused) { print "lost, refused or out of order" > "/dev/stderr"; exit 1 }
            printf "%.0f %.0f %.4f\n", N / ((t1 - t0) / 1e9), rss / 1024, flt / N
        }' "$stage/out"
}

echo "service: $SERVER ($(nproc) cores, $(uname -m) kernel; plugins built $BITS; KEEP=$KEEP SENDERS=$SENDERS)"
printf '%8s %4s %10s %12s %12s %12s\n' S M N events/s "peak RSS MiB" faults/event
for S in $SIZES; do
    for M in $MS; do
        largest=$(tr , '\n' <<<"$S" | sort -n | tail -1)
        if [ -n "${N:-}" ]; then n=$N; elif [ "$largest" -ge 65536 ]; then n=300000; elif [ "$largest" -ge 4096 ]; then n=2000000; else n=5000000; fi
        n=$((n / SENDERS * SENDERS))
        results=()
        for r in $(seq "$REPS"); do results+=("$(run "$S" "$M" "$n")"); done
        # The median run by events/s.
        median=$(printf '%s\n' "${results[@]}" | sort -n | sed -n "$(( (REPS + 1) / 2 ))p")
        read -r evps rss flt <<<"$median"
        printf '%8s %4s %10s %12s %12s %12s\n' "$S" "$M" "$n" "$evps" "$rss" "$flt"
    done
done

#!/usr/bin/env bash
# Checks the layering of the service's folders under ROOT (default: this tree):
# the #include lines between folders form no cycle, and no file outside core/
# defines a method of dvrcore, whose methods forward to the subsystems. Prints the
# folder graph with -v. Exits 1 naming each fault.
# Usage: scripts/check_layers.sh [-v] [ROOT]
set -euo pipefail
verbose=0
[ "${1:-}" = -v ] && { verbose=1; shift; }
cd "${1:-$(dirname "$0")/..}"
folders="app core events plugins threads base pt bridge tools"
status=0

edges=$(for from in $folders; do
    [ -d "$from" ] || continue
    grep -rhoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[A-Za-z0-9_]+/' --include='*.h' --include='*.cpp' \
        --include='*.c' "$from" | sed -E 's/.*"([A-Za-z0-9_]+)\/.*/\1/' | sort -u |
        while read -r to; do
            if [ "$to" != "$from" ] && [ -d "$to" ]; then echo "$from $to"; fi
        done
done)
if [ "$verbose" = 1 ]; then printf '%s\n' "$edges" | sed 's/ / -> /'; fi
if ! loop=$(printf '%s\n' "$edges" | tsort 2>&1 >/dev/null) || [ -n "$loop" ]; then
    echo "The folders' includes form a cycle:"
    printf '%s\n' "$loop" | sed -n 's/^tsort: //p'
    status=1
fi

definitions=$(for f in $folders; do
    [ "$f" = core ] || [ ! -d "$f" ] || grep -rnE '^[A-Za-z_].*\bdvrcore::~?[A-Za-z_]+[[:space:]]*\(' \
        --include='*.h' --include='*.cpp' "$f" || true
done)
if [ -n "$definitions" ]; then
    echo "Methods of dvrcore are defined outside core/:"
    printf '%s\n' "$definitions"
    status=1
fi
exit $status

#!/usr/bin/env bash
# The layering check passes on this tree, and finds both of its faults in a small
# tree that has them: includes that circle core -> events -> core, and a method of
# dvrcore defined in events/.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
check=$root/scripts/check_layers.sh
fail() { echo "FAILED: $*"; exit 1; }

out=$(bash "$check" "$root") || fail "this tree: $out"

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/core" "$tree/events" "$tree/plugins"
printf '#include "events/admission.h"\n' >"$tree/core/dvrcore.h"
printf '#include "plugins/records.h"\n' >"$tree/events/admission.h"
printf '#include "core/dvrcore.h"\nint dvrcore::PluginEvent(_EventParmsIn* in, _EventParmsOut* out)\n{\n}\n' \
    >"$tree/events/admission.cpp"
printf '// Uses dvrcore::Log(text) in a comment only.\n' >"$tree/plugins/records.h"
out=$(bash "$check" "$tree") && fail "a tree with both faults passed"
grep -q "form a cycle" <<<"$out" || fail "the cycle went unnoticed: $out"
grep -q "^events/admission.cpp:2:int dvrcore::PluginEvent" <<<"$out" || fail "the definition went unnoticed: $out"
grep -q "plugins/records.h" <<<"$out" && fail "a comment was taken for a definition: $out"

rm "$tree/events/admission.cpp"
printf '' >"$tree/events/admission.h"
out=$(bash "$check" "$tree") || fail "the mended tree: $out"

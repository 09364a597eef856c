#!/usr/bin/env bash
# Sets up, builds the i386 service and runs it in the foreground in a staged
# directory (build/stage) with plugins/ and protected-plugins/ beside the binary.
# Press a key (Enter) to stop it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then bash scripts/setup.sh; else sudo bash scripts/setup.sh; fi
cmake --preset i386 >/dev/null
cmake --build build/i386 -j "$(nproc)"

stage=build/stage
mkdir -p "$stage/plugins" "$stage/protected-plugins"
cp build/i386/zodvrserver "$stage/"
# Demonstration plugins: the test probe, announcing itself in the log.
for p in build/i386/test-plugins/probe.so; do
    [ -f "$p" ] && cp "$p" "$stage/plugins/qDVRpiProbe.so"
done
cd "$stage"
exec ./zodvrserver -d

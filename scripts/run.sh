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
# A sample plugin that shows on the console what the core tells the plugins.
cp build/i386/console_plugin.so "$stage/plugins/qDVRpiConsole.so"
cd "$stage"
exec ./zodvrserver -d

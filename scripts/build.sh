#!/usr/bin/env bash
# Configures and builds into build/ (or $PALOMET_BUILD_DIR). Extra arguments are ninja targets.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PALOMET_BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
jobs="${PALOMET_JOBS:-$(nproc)}"
cmake --build "$build" -j "$jobs" ${1:+--target "$@"}

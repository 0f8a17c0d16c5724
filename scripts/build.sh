#!/usr/bin/env bash
# Configures and builds into build/ (or $PALOMET_BUILD_DIR). Extra arguments are ninja targets.
# $PALOMET_BUILD_TYPE is the build type of a folder configured here for the first time:
# RelWithDebInfo (the test build, the default) or Release (the optimised build, build-release/,
# which scripts/run.sh and scripts/bench.sh use).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PALOMET_BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ]; then
  # clang: GCC 12 destroys temporaries of a co_await expression twice when the awaited task
  # throws, which corrupts the heap in ordinary coroutine code.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${PALOMET_BUILD_TYPE:-RelWithDebInfo}" \
    -DCMAKE_CXX_COMPILER="${CXX:-clang++-14}" >/dev/null
fi
# Precompiled headers carry no time stamps (clang), so ccache may reuse what uses them.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
jobs="${PALOMET_JOBS:-$(nproc)}"
cmake --build "$build" -j "$jobs" ${1:+--target "$@"}

#!/usr/bin/env bash
# Installs what is missing, builds the application in the optimised build, build-release/ (or
# $PALOMET_RELEASE_DIR; Release, -O2, the build the benchmarks measure), and starts it. Without a
# display it runs under a virtual X server (Xvfb).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
export PALOMET_BUILD_DIR="${PALOMET_RELEASE_DIR:-$root/build-release}"
export PALOMET_BUILD_TYPE=Release
"$root/scripts/build.sh" palomet
binary="$PALOMET_BUILD_DIR/station/palomet"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$binary" "$@"
fi
exec "$binary" "$@"

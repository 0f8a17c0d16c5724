#!/usr/bin/env bash
# Runs the Windows host's tests (host_tests.exe, beside Lumaveril-Z8-Gui.exe in the folder given)
# under Wine: a new Wine prefix in a temporary folder, set up once with wineboot, on a virtual X
# server large enough for the biggest scaled window. Exits 77 (skipped) with the reason only
# when Wine cannot start at all.
set -uo pipefail
bin="${1:?usage: run_tests.sh <folder of host_tests.exe> [gtest arguments]}"
shift

wine=""
for candidate in wine wine64 /usr/lib/wine/wine64; do
  if command -v "$candidate" >/dev/null 2>&1; then wine="$(command -v "$candidate")"; break; fi
done
if [ -z "$wine" ]; then
  echo "SKIPPED: Wine is not installed (scripts/setup.sh installs wine and wine64)"
  exit 77
fi
xvfb_run="$(command -v xvfb-run || true)"
if [ -z "$xvfb_run" ]; then
  echo "SKIPPED: xvfb-run is not installed (scripts/setup.sh installs xvfb)"
  exit 77
fi

prefix="$(mktemp -d "${TMPDIR:-/tmp}/palomet-wine.XXXXXX")"
export WINEPREFIX="$prefix"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installation prompts in a new prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT

# 3000 × 2000: the window at 192 DPI (2560 × 1440) fits without being clamped to the screen.
"$xvfb_run" -a -s "-screen 0 3000x2000x24" bash -c '
  wine="$1"; bin="$2"; shift 2
  if ! "$wine" wineboot -i >/dev/null 2>&1; then
    echo "SKIPPED: Wine cannot start (wineboot failed in a new prefix)"
    exit 77
  fi
  wineserver -w
  cd "$bin" && "$wine" ./host_tests.exe "$@"
' bash "$wine" "$bin" "$@"

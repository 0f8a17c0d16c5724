#!/usr/bin/env bash
# Runs the whole suite the way a busy developer machine runs it: `ctest -j$(nproc)` while as many
# busy loops as the machine has cores run beside it, three times in a row. Prints each test that
# failed (the ctest entry and, inside it, each failed test case) with the runs it failed in, and
# exits non-zero when any run failed.
#
#   scripts/test_loaded.sh                 # builds first (scripts/build.sh), then three loaded runs
#   PALOMET_LOADED_RUNS=1 scripts/test_loaded.sh -R test_arm_view    # extra arguments go to ctest
#   PALOMET_LOADED_SANITIZE=1 scripts/test_loaded.sh                 # the sanitized build's tests
#
# Settings: PALOMET_BUILD_DIR (default build/), PALOMET_LOADED_RUNS (3), PALOMET_LOADED_BUSY (the
# number of busy loops, default nproc), PALOMET_JOBS (ctest's -j, default nproc),
# PALOMET_LOADED_SANITIZE (1: build and run the AddressSanitizer and UndefinedBehaviorSanitizer
# build of scripts/test_sanitized.sh instead, in build-sanitize/ or $PALOMET_SANITIZE_DIR, with its
# settings). Each run's output is kept in <build>/test-loaded/run-N.log.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${PALOMET_LOADED_RUNS:-3}"
cores="$(nproc)"
busy="${PALOMET_LOADED_BUSY:-$cores}"
jobs="${PALOMET_JOBS:-$cores}"

if [ "${PALOMET_LOADED_SANITIZE:-0}" = 1 ]; then
  # shellcheck source=scripts/sanitized_build.sh
  source "$root/scripts/sanitized_build.sh"
  build="$(sanitized_build_dir)"
  sanitized_build
  sanitized_test_environment
else
  build="${PALOMET_BUILD_DIR:-$root/build}"
  "$root/scripts/build.sh"
fi
logs="$build/test-loaded"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
mkdir -p "$logs"
rm -f "$logs"/run-*.log "$logs"/failed-*.txt

# The load: one busy loop per core, each a child of this script, ended by its own id on exit.
loops=()
stop_load() {
  local pid
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null || true; done
  loops=()
}
trap stop_load EXIT INT TERM
for ((i = 0; i < busy; i++)); do
  (trap - EXIT INT TERM; while :; do :; done) &
  loops+=("$!")
done
echo "load: $busy busy loops beside ctest -j$jobs, $runs runs"

failed_runs=0
for ((run = 1; run <= runs; run++)); do
  log="$logs/run-$run.log"
  started=$SECONDS
  status=0
  (cd "$build" && ctest -j "$jobs" --output-on-failure "$@") >"$log" 2>&1 || status=$?
  # The failed ctest entries ("  12 - test_arm_view (Failed)") and the failed test cases inside
  # them ("[  FAILED  ] Suite.Case", the summary's lines, each once).
  {
    sed -n 's/^[[:space:]]*[0-9]\{1,\} - \([^ ]\{1,\}\) (\(.*\))$/\1 (\2)/p' "$log"
    grep -o '^\[  FAILED  \] [A-Za-z0-9_/.]\{1,\}' "$log" | sed 's/^\[  FAILED  \] /  case /' | sort -u || true
  } >"$logs/failed-$run.txt"
  summary="$(grep -E '^[0-9]+% tests passed' "$log" || echo "no ctest summary (status $status)")"
  echo "run $run: $summary, $((SECONDS - started)) s"
  if [ "$status" -ne 0 ]; then failed_runs=$((failed_runs + 1)); fi
done
stop_load

if [ "$failed_runs" -eq 0 ]; then
  echo "all $runs loaded runs passed"
  exit 0
fi
echo "failed in $failed_runs of $runs loaded runs:"
# Each failure once, in the order first seen, with the runs it failed in.
awk '{ run = FILENAME; sub(/.*failed-/, "", run); sub(/\.txt$/, "", run)
       if ($0 in runs) runs[$0] = runs[$0] "," run; else { runs[$0] = run; order[++n] = $0 } }
     END { for (i = 1; i <= n; i++) print order[i] "   [runs " runs[order[i]] "]" }' \
  $(for ((run = 1; run <= runs; run++)); do echo "$logs/failed-$run.txt"; done)
echo "logs: $logs"
exit 1

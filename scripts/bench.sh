#!/usr/bin/env bash
# Builds the benchmarks in the optimised build, build-release/ (or $PALOMET_RELEASE_DIR; Release,
# -O2, the build whose program scripts/run.sh starts), and runs the named ones:
#
#   scripts/bench.sh                      build every benchmark
#   scripts/bench.sh bench_async ...      build these and run each in turn (extra Google Benchmark
#                                         options go in $PALOMET_BENCH_ARGS)
#
# The test build (build/) builds them too, but only for ctest's smoke runs: its numbers mean nothing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export PALOMET_BUILD_DIR="${PALOMET_RELEASE_DIR:-$root/build-release}"
export PALOMET_BUILD_TYPE=Release
build="$PALOMET_BUILD_DIR"
if [ $# -eq 0 ]; then
  "$root/scripts/build.sh" benchmarks
  exit 0
fi
"$root/scripts/build.sh" "$@"
status=0
for name in "$@"; do
  echo "== $name"
  # shellcheck disable=SC2086
  "$build/bench/$name" ${PALOMET_BENCH_ARGS:-} || status=1
done
exit $status

#!/usr/bin/env bash
# Builds the benchmarks (optimised; they are not part of the default build) into build/ (or
# $PALOMET_BUILD_DIR) and runs the named ones:
#
#   scripts/bench.sh                      build every benchmark
#   scripts/bench.sh bench_async ...      build these and run each in turn (extra Google Benchmark
#                                         options go in $PALOMET_BENCH_ARGS)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PALOMET_BUILD_DIR:-$root/build}"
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

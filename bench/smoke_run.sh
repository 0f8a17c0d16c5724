#!/usr/bin/env bash
# A benchmark's smoke run, as ctest runs it in the test build: the program once with
# PALOMET_BENCH_SMOKE=1 (small inputs, short windows) and a short minimum time per benchmark. It
# fails when the program ends with an error or a signal, when a benchmark reports an error, or
# when no ratio ("1.23x") is printed. Its numbers mean nothing.
#
#   bench/smoke_run.sh build/bench/bench_async [options...]
#
# bench_bare_state_client, which is no Google Benchmark, gets a still arm's stream from the
# simulated controller (the `arm_sim` program named by PALOMET_BENCH_ARM_SIM) on loopback and
# must print its floor.
set -uo pipefail
program="$1"
shift
export PALOMET_BENCH_SMOKE=1
work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "smoke run of $(basename "$program"): $*" >&2
  exit 1
}

if [ "$(basename "$program")" = bench_bare_state_client ]; then
  [ -x "${PALOMET_BENCH_ARM_SIM:-}" ] || fail "PALOMET_BENCH_ARM_SIM does not name the arm_sim program"
  "$PALOMET_BENCH_ARM_SIM" --control-port 0 --bridge-port 0 --arms 1 -q </dev/null >"$work/sim.out" 2>&1 &
  sim_pid=$!
  ports=
  for _ in $(seq 600); do  # up to 60 s for the line with its ports
    ports=$(sed -n 's/.* on 127\.0\.0\.1:\([0-9]*\), arm 1 bridge \([0-9]*\).*/\1 \2/p' "$work/sim.out")
    [ -n "$ports" ] && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$ports" ] || { cat "$work/sim.out"; fail "arm_sim did not print its ports"; }
  read -r control bridge <<<"$ports"
  "$program" --host 127.0.0.1 --control-port "$control" --bridge-port "$bridge" --settle 0 --window 1 "$@" \
    >"$work/out" 2>&1
  status=$?
  cat "$work/out"
  [ $status -eq 0 ] || fail "exit status $status"
  grep -Eq '^floor [0-9.]+ % of one core, [0-9.]+ frames/s' "$work/out" || fail "no floor printed"
  exit 0
fi

"$program" --benchmark_min_time=0.01 --benchmark_color=false "$@" >"$work/out" 2>&1
status=$?
cat "$work/out"
[ $status -eq 0 ] || fail "exit status $status"
! grep -q 'ERROR OCCURRED' "$work/out" || fail "a benchmark reported an error"
grep -Eq '[0-9]\.[0-9]+x( |$)' "$work/out" || fail "no ratio printed"

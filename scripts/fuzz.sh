#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# into build-fuzz/ (or $PALOMET_FUZZ_DIR) and runs each target for a given time:
#
#   scripts/fuzz.sh [seconds per target, default 60] [target...]     (default: every target)
#
# PALOMET_FUZZ_PARALLEL=N runs N targets at a time (default 1); PALOMET_FUZZ_TIMEOUT is the
# seconds one input may take before it counts as a finding (default 3: the readers are linear,
# so an input near the length cap that takes longer shows a quadratic shape). The limit is wall
# time: under AddressSanitizer the slowest inputs near the cap take tens of milliseconds of CPU,
# but on a machine loaded several times over, a limit of one second is met by linear inputs too.
#
# Each run starts from the committed seeds (fuzz/corpus/<target>/) and the inputs earlier runs
# found (build-fuzz/fuzz-corpus/<target>/, where new ones go). Crashes, property violations,
# time-outs and leaks are written to build-fuzz/fuzz-findings/<target>/; once fixed, copy the
# input to fuzz/regressions/<target>/ so that the test suite replays it. At the end one line per
# target: its time, the inputs it ran, the new inputs it kept, and whether it found anything.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PALOMET_FUZZ_DIR:-$root/build-fuzz}"
seconds="${1:-60}"
shift || true
parallel="${PALOMET_FUZZ_PARALLEL:-1}"
timeout="${PALOMET_FUZZ_TIMEOUT:-3}"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$root"/fuzz/targets/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="${CXX:-clang++-14}" -DPALOMET_FUZZ=ON >/dev/null
fi
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
cmake --build "$build" -j "${PALOMET_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# One target's run; its summary line goes to $build/fuzz-<target>.summary.
run_target() {
  local target="$1"
  local corpus="$build/fuzz-corpus/$target"
  local findings="$build/fuzz-findings/$target"
  local log="$build/fuzz-$target.log"
  mkdir -p "$corpus" "$findings"
  local options=(-max_total_time="$seconds" -max_len=65536 -timeout="$timeout" -rss_limit_mb=4096
                 -artifact_prefix="$findings/" -print_final_stats=1)
  [ -f "$root/fuzz/dictionaries/$target.dict" ] && options+=(-dict="$root/fuzz/dictionaries/$target.dict")
  local inputs=("$corpus")
  local folder
  for folder in "$root/fuzz/corpus/$target" "$root/fuzz/regressions/$target"; do
    [ -d "$folder" ] && inputs+=("$folder")
  done
  local start=$SECONDS outcome=nothing
  if ! "$build/fuzz/fuzz_$target" "${options[@]}" "${inputs[@]}" 2>"$log"; then
    outcome="FINDING (see $log and $findings/)"
  fi
  local executed added
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  added=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -1)
  printf '%-22s %5d s  %12s runs  %6s new inputs  %s\n' "$target" $((SECONDS - start)) "${executed:-?}" \
    "${added:-?}" "$outcome" >"$build/fuzz-$target.summary"
  cat "$build/fuzz-$target.summary"
  [ "$outcome" = nothing ]
}

status=0
running=0
for target in "${targets[@]}"; do
  echo "== $target ($seconds s)"
  run_target "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
echo "== summary"
for target in "${targets[@]}"; do cat "$build/fuzz-$target.summary" 2>/dev/null || echo "$target: no summary"; done
exit $status

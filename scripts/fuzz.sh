#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# into build-fuzz/ (or $PALOMET_FUZZ_DIR) and runs each target for a given time:
#
#   scripts/fuzz.sh [seconds per target, default 60] [target...]     (default: every target)
#
# Each run starts from the committed seeds (fuzz/corpus/<target>/) and the inputs earlier runs
# found (build-fuzz/fuzz-corpus/<target>/, where new ones go). Crashes, property violations,
# time-outs and leaks are written to build-fuzz/fuzz-findings/<target>/; once fixed, copy the
# input to fuzz/regressions/<target>/ so that the test suite replays it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PALOMET_FUZZ_DIR:-$root/build-fuzz}"
seconds="${1:-60}"
shift || true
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
status=0
for target in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$target"
  findings="$build/fuzz-findings/$target"
  mkdir -p "$corpus" "$findings"
  options=(-max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=4096
           -artifact_prefix="$findings/" -print_final_stats=1)
  # The redaction is linear: any input that takes a second is a finding.
  [ "$target" = redaction ] && options+=(-timeout=1)
  [ -f "$root/fuzz/dictionaries/$target.dict" ] && options+=(-dict="$root/fuzz/dictionaries/$target.dict")
  echo "== $target ($seconds s)"
  inputs=("$corpus")
  for folder in "$root/fuzz/corpus/$target" "$root/fuzz/regressions/$target"; do
    [ -d "$folder" ] && inputs+=("$folder")
  done
  if ! "$build/fuzz/fuzz_$target" "${options[@]}" "${inputs[@]}" 2>"$build/fuzz-$target.log"; then
    echo "   finding: see $build/fuzz-$target.log and $findings/"
    status=1
  fi
  grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$build/fuzz-$target.log" | sed 's/^/   /' || true
done
exit $status

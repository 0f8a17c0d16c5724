# Sourced (not run) by scripts/test_sanitized.sh and scripts/test_loaded.sh: the build with
# AddressSanitizer (leak detection on) and UndefinedBehaviorSanitizer, and the settings every test
# of it runs with, so that any report fails the test that caused it.
#
#   sanitized_build_dir              # build-sanitize/ (or $PALOMET_SANITIZE_DIR)
#   sanitized_build [ninja targets]  # configures it on first use, then builds
#   sanitized_test_environment       # exports the sanitizers' settings (those already set stay)

sanitized_build_dir() {
  local root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  echo "${PALOMET_SANITIZE_DIR:-$root/build-sanitize}"
}

sanitized_build() {
  local root build jobs
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  build="$(sanitized_build_dir)"
  jobs="${PALOMET_JOBS:-$(nproc)}"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_COMPILER="${CXX:-clang++-14}" -DPALOMET_SANITIZE=ON >/dev/null
  fi
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  cmake --build "$build" -j "$jobs" ${1:+--target "$@"}
}

sanitized_test_environment() {
  local root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  # use_tls=0: clang 14's leak checker crashes ("Tracer caught signal 11") reading the dynamic
  # thread-local storage of a thread that still runs at exit (the software renderer's threads, or
  # any thread when the toolkit calls exit() on a lost display). Without it as a root, what only
  # thread-local storage holds is reported; scripts/lsan.supp lists those libraries.
  export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0:use_tls=0}"
}

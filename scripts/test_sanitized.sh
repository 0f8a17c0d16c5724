#!/usr/bin/env bash
# Builds everything with AddressSanitizer (leak detection on) and UndefinedBehaviorSanitizer into
# build-sanitize/ (or $PALOMET_SANITIZE_DIR) and runs every test there through ctest. Any report
# fails the test that caused it. (scripts/sanitized_build.sh has the build and the settings;
# PALOMET_LOADED_SANITIZE=1 scripts/test_loaded.sh runs the same tests beside busy loops.)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/sanitized_build.sh
source "$root/scripts/sanitized_build.sh"
sanitized_build "$@"
sanitized_test_environment
cd "$(sanitized_build_dir)"
ctest --output-on-failure -j "${PALOMET_JOBS:-$(nproc)}"

#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   scripts/check.sh               the debug build's tests, and the page's browser tests
#   scripts/check.sh --sanitizers  the same tests under address+undefined, and the async ones
#                                  under the thread sanitizer
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

scripts/install-deps.sh
jobs="$(nproc)"

run_preset() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
  ctest --preset "$1" -j "$jobs"
}

if [ "${1:-}" = "--sanitizers" ]; then
  run_preset asan
  run_preset tsan
else
  run_preset default
  # The page alone in Chromium, then the real program under Xvfb through WebKitWebDriver.
  npm test
  VEMO_BUILD_DIR=build/default npm run test:window
fi

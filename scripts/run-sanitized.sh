#!/usr/bin/env bash
# Builds the unit and integration suites under a sanitizer preset and runs them:
#   scripts/run-sanitized.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/run-sanitized.sh tsan   ThreadSanitizer
# Each preset has its own build folder (build-asan, build-tsan); only the test
# programs and what they link are compiled. CTEST_JUNIT=<file> keeps ctest's
# results there as JUnit (scripts/run-tests.sh reads them for its summary).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:?usage: run-sanitized.sh asan|tsan}
jobs=${JOBS:-$(nproc)}

source scripts/sanitizer-env.sh
# The integration suites run npm's oidc-provider and soketi, as `make test` does.
source scripts/npm-install.sh
npm_install_peers

cmake --preset "$preset" >/dev/null
cmake --build "build-$preset" --target tolvan_suites -j "$jobs"
report=()
if [ -n "${CTEST_JUNIT:-}" ]; then report=(--output-junit "$CTEST_JUNIT" --test-output-size-passed 4000000); fi
ctest --test-dir "build-$preset" --output-on-failure -j "$jobs" -L '^(unit|integration)$' "${report[@]}"

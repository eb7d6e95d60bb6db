#!/usr/bin/env bash
# Runs every test: the C++ suites (unit, integration, e2e) through CTest, the
# front end's unit and browser tests, then the sanitizer suites and fuzz smoke.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}

status=0
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" || status=1

if [ -f frontend/package.json ]; then
  (cd frontend && npm test && npm run test:e2e) || status=1
fi

# The unit and integration suites again under AddressSanitizer +
# UndefinedBehaviorSanitizer (build-asan), then every fuzz harness for a few
# seconds. ThreadSanitizer stays a local target (`make tsan`): a third build
# does not fit a 2-core CI machine's budget. SKIP_SANITIZERS=1 leaves both out
# of a local run.
if [ "${SKIP_SANITIZERS:-0}" != 1 ]; then
  bash scripts/run-sanitized.sh asan || status=1
  bash scripts/run-fuzz.sh "${CI_FUZZ_SECONDS:-5}" || status=1
fi
exit $status

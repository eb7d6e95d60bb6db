#!/usr/bin/env bash
# Runs every test: the C++ suites (unit, integration, e2e) through CTest, then
# the front end's unit and browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}

status=0
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" || status=1

if [ -f frontend/package.json ]; then
  (cd frontend && npm test && npm run test:e2e) || status=1
fi
exit $status

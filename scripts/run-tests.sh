#!/usr/bin/env bash
# Runs every test: the end-to-end suites on the dev build, a compile of the
# release build's launcher, the unit and integration suites under
# AddressSanitizer + UndefinedBehaviorSanitizer, a short run of every fuzz
# harness, then the front end's unit and browser tests; first the layer check
# (scripts/check-layers.mjs), the layout check (scripts/check-format.sh) and
# the include check (scripts/check-includes.mjs).
#   SKIP_SANITIZERS=1   the unit and integration suites on the dev build
#                       instead, no fuzz run (one build, for a quick check)
#   FUZZ_SECONDS=N      seconds per fuzz harness (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}

# The sign-in interop suite runs npm's oidc-provider from the front end's packages.
if [ -f frontend/package-lock.json ] && [ ! -f frontend/node_modules/oidc-provider/package.json ]; then
  (cd frontend && npm ci --no-audit --no-fund)
fi

status=0
# The folders of src/ include only the folders below them, and the front
# end's modules import each other without a cycle.
node scripts/check-layers.mjs || status=1
# Every file laid out by the committed .clang-format and prettier settings.
bash scripts/check-format.sh || status=1
# No file uses a C library header that only another one brings in today
# (the dev build's compile database; a minute or two of -fsyntax-only).
node scripts/check-includes.mjs "$build_dir" "$jobs" || status=1
if [ "${SKIP_SANITIZERS:-0}" = 1 ]; then
  cmake --build "$build_dir" -j "$jobs"
  # The ten-minute window stress (label stress) is `make stress`'s.
  ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" -LE stress || status=1
else
  # Each suite is compiled once: the dev build compiles what the end-to-end
  # tests run (and the benchmarks), the asan build the unit and integration
  # suites and the fuzz harnesses.
  cmake --build "$build_dir" --target tolvan_e2e benchmarks -j "$jobs"
  ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" -L e2e || status=1
  # The release build's code, compiled once so that it cannot rot: the
  # launcher alone, in a folder of its own, with stand-in settings that trust
  # nothing (hosts that never resolve, all-zero keys and pins). Never packaged.
  { cmake --preset release -B build-release-check -DTOLVAN_BUILD_FRONTEND=OFF \
      -DTOLVAN_SERVICE_HOST=api.release-check.invalid -DTOLVAN_DOWNLOAD_HOST=dl.release-check.invalid \
      -DTOLVAN_SPKI_PINS=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= \
      -DTOLVAN_MANIFEST_SIGNING_KEY=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= \
      -DTOLVAN_MOD_SIGNING_KEY=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= \
      -DTOLVAN_UPDATER_PUBKEY=RWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA >/dev/null &&
    cmake --build build-release-check --target tolvan-launcher -j "$jobs"; } || status=1
  JOBS=$jobs bash scripts/run-sanitized.sh asan || status=1
  JOBS=$jobs bash scripts/run-fuzz.sh "${FUZZ_SECONDS:-3}" || status=1
fi

if [ -f frontend/package.json ]; then
  (cd frontend && npm test && npm run test:e2e) || status=1
fi
exit $status

#!/usr/bin/env bash
# Runs every test: the end-to-end suites on the dev build, a compile of the
# release build's launcher, the unit and integration suites under
# AddressSanitizer + UndefinedBehaviorSanitizer (in Europe/Paris, and the
# unit suite again in Pacific/Kiritimati), a short run of every fuzz harness,
# the Debian package (lintian and appstreamcli, then a fresh Debian 12 and a
# fresh Debian 13 root it is installed, updated, removed and linted in),
# then the front end's unit tests (in the machine's zone and in
# Pacific/Kiritimati) and browser tests, and last the unit and integration
# suites built and run in a Debian 13 root with what is left of the run's
# time bound; first the layer check
# (scripts/check-layers.mjs), the mutation list's check
# (scripts/check-mutations.sh), the colour check (scripts/check-colours.mjs),
# the layout check (scripts/check-format.sh), the include check
# (scripts/check-includes.mjs) and the commit-message check
# (scripts/check-commits.mjs). Each runs as a stage; a failed stage does not
# stop the next ones, and the run ends with one summary
# (scripts/test-summary.mjs): each stage's counts, every skip with its reason,
# the stages that failed.
#   SKIP_SANITIZERS=1   the unit and integration suites on the dev build
#                       instead, no fuzz run (one build, for a quick check)
#   FUZZ_SECONDS=N      seconds per fuzz harness (default 3)
#   TEST_BOUND_MINUTES=N  the bound on the whole run (default 75): the
#                       Debian 13 build gets what is left of it, and stops
#                       (a skip saying how far it got) when that runs out
#   SKIP_TRIXIE_BUILD=1 no Debian 13 build
#
# Adding a stage: one line where it should run,
#     stage "name" command args...
# or, for several commands, a function of this file: stage "name" my_steps.
# The command runs in a subshell with `set -e`; its exit status is the
# stage's. Its output goes to the terminal and to <stages>/<n>-<name>/log, and
# "$STAGE_DIR" names that folder while it runs. For counts in the summary the
# command leaves a JUnit file there (*.xml; a ctest run: `stage_ctest <build
# folder> <ctest options>`), or prints a line "N passed, M failed[, K skipped]";
# lines "what: reason" in "$STAGE_DIR/skips.txt" are listed as skips. A stage
# that cannot run here is recorded with `stage_skip "name" "reason"`.
set -euo pipefail
run_started=$SECONDS
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
stages=$PWD/$build_dir/test-stages
rm -rf "$stages"
mkdir -p "$stages"
stage_count=0

stage() {  # stage <name> <command> [args...]
  local name=$1
  shift
  stage_count=$((stage_count + 1))
  local dir
  dir=$stages/$(printf '%02d' "$stage_count")-$(printf '%s' "$name" | tr -cs 'A-Za-z0-9' '-')
  mkdir -p "$dir"
  printf '%s\n' "$name" >"$dir/name"
  echo "== stage: $name"
  local start=$SECONDS rc
  set +e
  (
    set -e
    export STAGE_DIR=$dir
    "$@"
  ) 2>&1 | tee "$dir/log"
  rc=${PIPESTATUS[0]}
  set -e
  echo $((SECONDS - start)) >"$dir/seconds"
  # A stage that could not finish here and says why in "$STAGE_DIR/not-run".
  if [ "$rc" = 0 ] && [ -s "$dir/not-run" ]; then
    echo skipped >"$dir/status"
    printf '%s: %s\n' "(whole stage)" "$(head -1 "$dir/not-run")" >>"$dir/skips.txt"
    echo "== stage: $name: not run ($(head -1 "$dir/not-run"))"
    return
  fi
  echo "$rc" >"$dir/status"
  echo "== stage: $name: $([ "$rc" = 0 ] && echo passed || echo "FAILED (exit status $rc)")"
}

stage_skip() {  # stage_skip <name> <reason>
  stage_count=$((stage_count + 1))
  local dir
  dir=$stages/$(printf '%02d' "$stage_count")-$(printf '%s' "$1" | tr -cs 'A-Za-z0-9' '-')
  mkdir -p "$dir"
  printf '%s\n' "$1" >"$dir/name"
  echo skipped >"$dir/status"
  printf '%s: %s\n' "(whole stage)" "$2" >"$dir/skips.txt"
  echo "== stage: $1: not run ($2)"
}

# ctest with its results kept for the summary: ctest's own tally counts a
# skipped test as passed and shows no GTEST_SKIP text. The suites a missing
# tool left unregistered at configure time (<build>/dropped-suites.txt) are
# listed as skips.
stage_ctest() {  # stage_ctest <build folder> <ctest options...>
  local dir=$1
  shift
  if [ -f "$dir/dropped-suites.txt" ]; then cat "$dir/dropped-suites.txt" >>"$STAGE_DIR/skips.txt"; fi
  ctest --test-dir "$dir" --output-junit "$STAGE_DIR/ctest.xml" --test-output-size-passed 4000000 "$@"
}

# The suites' npm peers (oidc-provider, soketi): scripts/npm-install.sh.
source scripts/npm-install.sh
npm_install_peers

# The folders of src/ include only the folders below them, and the front
# end's modules import each other without a cycle.
stage "layer check" node scripts/check-layers.mjs
# Every entry of the mutation list still applies to the code it breaks
# (`make mutate` runs them; this only applies each to a copy).
stage "mutation list" bash scripts/check-mutations.sh
# The front end's style sheets take every colour from its tokens.
colour_check() {
  node --test scripts/check-colours.test.mjs
  node scripts/check-colours.mjs
}
stage "colour check" colour_check
# Every file laid out by the committed .clang-format and prettier settings.
stage "layout check" bash scripts/check-format.sh
# No file uses a C library header that only another one brings in today
# (the dev build's compile database; a minute or two of -fsyntax-only).
stage "include check" node scripts/check-includes.mjs "$build_dir" "$jobs"
# The commit messages since the last release (scripts/check-commits.mjs).
commit_messages() {
  node --test scripts/check-commits.test.mjs
  node scripts/check-commits.mjs
}
stage "commit messages" commit_messages

dev_suites() {
  cmake --build "$build_dir" -j "$jobs"
  # The ten-minute window stress (label stress) is `make stress`'s.
  stage_ctest "$build_dir" --output-on-failure -j "$jobs" -LE stress
}

# Each suite is compiled once: the dev build compiles what the end-to-end
# tests run (and the benchmarks), the asan build the unit and integration
# suites and the fuzz harnesses.
e2e() {
  cmake --build "$build_dir" --target tolvan_e2e benchmarks -j "$jobs"
  stage_ctest "$build_dir" --output-on-failure -j "$jobs" -L e2e
}

# The release build's launcher (its compiler settings, no dev code paths),
# compiled in a folder of its own with keys made for the run: hosts that
# never resolve, fresh update, manifest and mod signing keys and an SPKI pin
# whose secret halves are thrown away. It embeds the front end the dev build
# made. The fresh-root stage starts it; never published.
release_compile() {
  local keys=build-release-check/run-keys
  rm -rf "$keys"
  mkdir -p "$keys"
  minisign -G -W -f -p "$keys/update.pub" -s "$keys/update.key" >/dev/null
  ed25519_public() { openssl genpkey -algorithm ed25519 | openssl pkey -pubout -outform DER | tail -c 32 | base64; }
  local pin
  pin=$(openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 | openssl pkey -pubout -outform DER |
    openssl dgst -sha256 -binary | base64)
  local front_end=()
  if [ -f frontend/dist/index.html ]; then front_end=(-DTOLVAN_FRONTEND_DIST="$PWD/frontend/dist"); fi
  cmake --preset release -B build-release-check -DTOLVAN_BUILD_FRONTEND=OFF "${front_end[@]}" \
    -DTOLVAN_SERVICE_HOST=api.release-check.invalid -DTOLVAN_DOWNLOAD_HOST=dl.release-check.invalid \
    -DTOLVAN_SPKI_PINS="$pin" -DTOLVAN_MANIFEST_SIGNING_KEY="$(ed25519_public)" \
    -DTOLVAN_MOD_SIGNING_KEY="$(ed25519_public)" -DTOLVAN_UPDATER_PUBKEY="$(sed -n 2p "$keys/update.pub")" >/dev/null
  rm -f "$keys/update.key"
  cmake --build build-release-check --target tolvan-launcher -j "$jobs"
}

# The Debian package of the release build's launcher just compiled, by the
# tools `make package` uses, and lintian over it: an error or a warning
# fails the stage (the informational tags are shown).
debian_package() {
  local version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-release-check/CMakeCache.txt)
  bash scripts/package-deb.sh --program build-release-check/tolvan-launcher --version "$version" \
    --out build-release-check/package | tee "$STAGE_DIR/deb.out"
  local deb
  deb=$(sed -n 's/^deb: //p' "$STAGE_DIR/deb.out")
  # grep answers 1 when it keeps no line: a clean package.
  lintian --display-info --pedantic "$deb" 2>&1 | { grep -v '^running with root privileges' || true; } |
    tee "$STAGE_DIR/lintian.out"
  if grep -q '^[EW]: ' "$STAGE_DIR/lintian.out"; then
    echo "lintian: errors or warnings above"
    return 1
  fi
  # The metainfo by AppStream's own validator, which fails on its errors
  # and warnings (lintian runs it only on some releases).
  dpkg-deb -x "$deb" "$STAGE_DIR/tree"
  appstreamcli validate --no-net "$STAGE_DIR/tree/usr/share/metainfo/app.tolvan.launcher.metainfo.xml"
}

# The release package the "debian package" stage made.
release_deb() {
  for file in build-release-check/package/tolvan-launcher_*_amd64.deb; do [ -f "$file" ] && echo "$file"; done
}

# The package installed into a fresh minbase bookworm root, started,
# updated and removed there (scripts/check-fresh-root.sh); it needs root,
# which an ordinary user's run takes through sudo, as the install step does.
as_root=()
if [ "$(id -u)" != 0 ]; then as_root=(sudo -n); fi
fresh_root() {  # fresh_root <suite>
  cmake --build "$build_dir" --target tolvan-launcher tolvan-devserver tolvan_demo_release -j "$jobs"
  local release=() deb
  if [ -x build-release-check/tolvan-launcher ]; then release=(--release-program build-release-check/tolvan-launcher); fi
  deb=$(release_deb)
  if [ -n "$deb" ]; then release+=(--lint "$deb"); fi
  "${as_root[@]}" bash scripts/check-fresh-root.sh --suite "$1" "${release[@]}" "$build_dir"
}

# The tree on Debian 13 (scripts/check-trixie-build.sh), in a cached trixie
# root with what install-deps.sh installs there: the launcher and the unit
# and integration suites built with its g++ 14 (the dev preset: -O1, no
# sanitizers) and run; its compiler cache is kept between runs. A cold cache
# takes most of an hour on a small machine, so it runs last, within what is
# left of the run's bound: when that runs out first it stops, keeps what it
# compiled, and is a skip that says how far it got.
bound=$((${TEST_BOUND_MINUTES:-75} * 60))
trixie_build() {
  "${as_root[@]}" bash scripts/check-trixie-build.sh --junit "$STAGE_DIR/ctest.xml" \
    --budget $((bound - (SECONDS - run_started))) --out-of-time "$STAGE_DIR/not-run" "$jobs"
}

asan_suites() {
  CTEST_JUNIT=$STAGE_DIR/ctest.xml JOBS=$jobs bash scripts/run-sanitized.sh asan
  if [ -f build-asan/dropped-suites.txt ]; then cat build-asan/dropped-suites.txt >>"$STAGE_DIR/skips.txt"; fi
}

# Players do not live in UTC: the unit and integration suites run in Paris
# (an hour or two east, with summer time), and the unit suite once more
# across the date line (Kiritimati, fourteen hours east), as does the front
# end's; the rest runs in the machine's own zone.
in_zone() {  # in_zone <zone> <command> [args...]
  local zone=$1
  shift
  TZ=$zone "$@"
}
unit_suite() {  # unit_suite <build folder>
  stage_ctest "$1" --output-on-failure -j "$jobs" -L '^unit$'
}

if [ "${SKIP_SANITIZERS:-0}" = 1 ]; then
  stage "unit+integration+e2e (dev build, Europe/Paris)" in_zone Europe/Paris dev_suites
  stage "unit (dev build, Pacific/Kiritimati)" in_zone Pacific/Kiritimati unit_suite "$build_dir"
  stage_skip "release compile" "SKIP_SANITIZERS=1"
  stage_skip "debian package" "SKIP_SANITIZERS=1"
  stage_skip "fresh root (Debian 12)" "SKIP_SANITIZERS=1"
  stage_skip "fresh root (Debian 13)" "SKIP_SANITIZERS=1"
  stage_skip "asan unit+integration" "SKIP_SANITIZERS=1"
  stage_skip "fuzz" "SKIP_SANITIZERS=1"
else
  stage "e2e" e2e
  stage "release compile" release_compile
  stage "debian package" debian_package
  if [ "$(id -u)" = 0 ] || sudo -n true 2>/dev/null; then
    stage "fresh root (Debian 12)" fresh_root bookworm
    stage "fresh root (Debian 13)" fresh_root trixie
  else
    stage_skip "fresh root (Debian 12)" "debootstrap, chroot and mounts need root, and sudo asks for a password"
    stage_skip "fresh root (Debian 13)" "debootstrap, chroot and mounts need root, and sudo asks for a password"
  fi
  stage "asan unit+integration (Europe/Paris)" in_zone Europe/Paris asan_suites
  stage "asan unit (Pacific/Kiritimati)" in_zone Pacific/Kiritimati unit_suite build-asan
  stage "fuzz" env JOBS="$jobs" bash scripts/run-fuzz.sh "${FUZZ_SECONDS:-3}"
fi

# TypeScript's recommended rules and the rules of hooks, warnings fatal.
front_end_lint() {
  cd frontend
  npm run -s lint
}
front_end_unit() {
  cd frontend
  npm test -- --reporter=default --reporter=junit --outputFile.junit="$STAGE_DIR/vitest.xml"
}
front_end_browser() {
  cd frontend
  npm run test:e2e -- --reporter=default --reporter=junit --outputFile.junit="$STAGE_DIR/vitest.xml"
}
if [ -f frontend/package.json ]; then
  stage "eslint" front_end_lint
  stage "vitest" front_end_unit
  stage "vitest (Pacific/Kiritimati)" in_zone Pacific/Kiritimati front_end_unit
  stage "browser (vitest + playwright)" front_end_browser
else
  stage_skip "eslint" "no frontend/package.json"
  stage_skip "vitest" "no frontend/package.json"
  stage_skip "vitest (Pacific/Kiritimati)" "no frontend/package.json"
  stage_skip "browser (vitest + playwright)" "no frontend/package.json"
fi

trixie="Debian 13 build, unit+integration"
if [ "${SKIP_TRIXIE_BUILD:-0}" = 1 ]; then
  stage_skip "$trixie" "SKIP_TRIXIE_BUILD=1"
elif [ "${SKIP_SANITIZERS:-0}" = 1 ]; then
  stage_skip "$trixie" "SKIP_SANITIZERS=1"
elif [ "$(id -u)" != 0 ] && ! sudo -n true 2>/dev/null; then
  stage_skip "$trixie" "debootstrap, chroot and mounts need root, and sudo asks for a password"
elif [ $((bound - (SECONDS - run_started))) -lt 60 ]; then
  stage_skip "$trixie" "under a minute left of the run's ${TEST_BOUND_MINUTES:-75}-minute bound (TEST_BOUND_MINUTES)"
else
  stage "$trixie" trixie_build
fi

node scripts/test-summary.mjs "$stages"

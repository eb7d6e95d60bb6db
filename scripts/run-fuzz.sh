#!/usr/bin/env bash
# Builds the fuzz harnesses of tests/fuzz in the asan build (AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs each over its seed corpus for a fixed
# time with a fixed mutation seed:
#   scripts/run-fuzz.sh [SECONDS] [HARNESS...]
# SECONDS per harness (default FUZZ_SECONDS, else 5); FUZZ_PARALLEL harnesses
# at once (default 1). A finding is written to build-asan/fuzz-findings/ and
# fails the run; add it to the harness's corpus once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${FUZZ_SECONDS:-5}}
shift || true
jobs=${JOBS:-$(nproc)}
parallel=${FUZZ_PARALLEL:-1}

source scripts/sanitizer-env.sh

cmake --preset asan >/dev/null
cmake --build build-asan --target tolvan_fuzzers -j "$jobs"

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for dir in tests/fuzz/*/corpus; do harnesses+=("$(basename "$(dirname "$dir")")"); done
fi
findings=build-asan/fuzz-findings
logs=build-asan/fuzz-logs
mkdir -p "$findings" "$logs"
rm -f "$logs"/*.log

run_one() {
  local name=$1 seconds=$2 findings=$3 logs=$4
  local dict=()
  [ -f "tests/fuzz/$name/dict" ] && dict=(-dict="tests/fuzz/$name/dict")
  if "build-asan/tests/fuzz/$name/fuzz_$name" -max_total_time="$seconds" "${dict[@]}" \
      -artifact_prefix="$findings/$name-" "tests/fuzz/$name/corpus" >"$logs/$name.log" 2>&1; then
    tail -n 1 "$logs/$name.log"
  else
    echo "fuzz_$name: FINDING"
    tail -n 60 "$logs/$name.log"
    return 1
  fi
}
export -f run_one

status=0
printf '%s\n' "${harnesses[@]}" |
  xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$findings" "$logs" || status=1
failed=0
for name in "${harnesses[@]}"; do
  grep -q "no finding" "$logs/$name.log" 2>/dev/null || failed=$((failed + 1))
done
echo "fuzz: $(( ${#harnesses[@]} - failed )) passed, $failed failed"
exit $status

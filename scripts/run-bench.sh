#!/usr/bin/env bash
# Runs every benchmark executable (bench_*) of the build; each prints JSON lines.
set -euo pipefail
build_dir="${BUILD_DIR:-build}"
status=0
while IFS= read -r exe; do
  echo "# $(basename "$exe")" >&2
  "$exe" || status=1
done < <(find "$build_dir/bench" -type f -name 'bench_*' -perm -u+x 2>/dev/null | sort)
exit $status

#!/usr/bin/env bash
# Runs every benchmark executable (bench_*) of the build; each prints JSON lines.
set -euo pipefail
build_dir="${BUILD_DIR:-build}"
status=0
while IFS= read -r exe; do
  echo "# $(basename "$exe")" >&2
  "$exe" || status=1
done < <(find "$build_dir/bench" -type f -name 'bench_*' -perm -u+x 2>/dev/null | sort)
# The front end's chat and friends figures (headless Chromium against the built app).
if [ -f frontend/package.json ]; then
  echo "# frontend social.bench" >&2
  (cd frontend && { [ -d node_modules ] || npm ci --no-audit --no-fund >&2; } && npm run -s bench) || status=1
fi
exit $status

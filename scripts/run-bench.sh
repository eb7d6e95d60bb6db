#!/usr/bin/env bash
# Runs every benchmark executable (bench_*) of the build and the front end's
# chat and friends bench; each prints JSON lines. The run starts and ends with
# the machine's load average (a figure is only as good as the machine was
# quiet), and closes with a summary of the figures against their goals
# (scripts/bench-summary.mjs), so that one run gives the whole table. The
# figures and what the benches print besides go to files in the build
# folder; the run itself prints one line per bench and the table.
set -euo pipefail
build_dir="${BUILD_DIR:-build}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
figures="$build_dir/bench-figures.jsonl"
messages="$build_dir/bench-messages.log"
: >"$figures"
: >"$messages"

# Runs one bench: its figures to the figures file, the rest to the messages
# file; the messages' end is shown when it fails.
run_bench() {
  local name="$1"
  shift
  echo "# $name" >&2
  echo "## $name" >>"$messages"
  if ! "$@" >>"$figures" 2>>"$messages"; then
    echo "# $name failed; its last messages:" >&2
    tail -n 20 "$messages" >&2
    return 1
  fi
}

# The load average as a JSON line, also kept for the summary.
load_line() {
  local one five fifteen rest
  read -r one five fifteen rest </proc/loadavg
  printf '{"bench":"run","figure":"%s","value":%s,"unit":"load","load_5":%s,"load_15":%s,"cores":%s,"at":"%s"}\n' \
    "$1" "$one" "$five" "$fifteen" "$(nproc)" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" >>"$figures"
}

# The install bench counts system calls through the kernel's tracepoints; a
# machine that booted without tracefs mounted has them only once it is
# (which takes root). Without it that figure reads "not measured".
if [ ! -e /sys/kernel/tracing/events/raw_syscalls ] && [ ! -e /sys/kernel/debug/tracing/events/raw_syscalls ] &&
  [ "$(id -u)" = 0 ] && [ -d /sys/kernel/tracing ]; then
  mount -t tracefs nodev /sys/kernel/tracing 2>/dev/null && echo "# tracefs mounted on /sys/kernel/tracing" >&2 || true
fi

status=0
load_line load_average_start
found=0
while IFS= read -r exe; do
  found=1
  run_bench "$(basename "$exe")" "$exe" || status=1
done < <(find "$build_dir/bench" -type f -name 'bench_*' -perm -u+x 2>/dev/null | sort)
[ "$found" = 1 ] || { echo "# no bench_* program in $build_dir/bench (make bench builds them)" >&2; status=1; }
# The install again at the scale of an asset index: builds of many small
# files (about 1 GiB each), whose re-check is the one of that size.
install_bench="$build_dir/bench/install/bench_install"
if [ -x "$install_bench" ]; then
  for files in ${BENCH_INSTALL_FILES:-20000 50000}; do
    run_bench "bench_install --files $files" "$install_bench" --files "$files" --recheck-files 0 || status=1
  done
fi
# The front end's chat and friends figures (headless Chromium against the built app).
if [ -f "$root/frontend/package.json" ]; then
  run_bench "frontend social.bench" sh -c 'cd "$1/frontend" && { [ -d node_modules ] || npm ci --no-audit --no-fund >&2; } && npm run -s bench' sh "$root" || status=1
  # The same figures in the launcher's WebKitGTK window, by processor time.
  social_window="$(cd "$build_dir" && pwd)/bench/window/social_window"
  if [ -x "$social_window" ]; then
    run_bench "frontend social.webkit" env SOCIAL_WINDOW="$social_window" sh -c 'cd "$1/frontend" && npm run -s bench:webkit' sh "$root" || status=1
  fi
fi
load_line load_average_end
node "$root/scripts/bench-summary.mjs" "$figures"
echo "# figures in $figures, the benches' other output in $messages" >&2
exit $status

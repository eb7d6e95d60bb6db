#!/usr/bin/env bash
# Starts the demo backend, then the launcher (dev flavour) against it. Stopping
# the launcher stops the demo backend. The demo keeps its state (signed builds,
# accounts) in $TOLVAN_DEMO_DATA, by default ~/.local/share/tolvan-demo.
#
# The launcher runs from an install laid out as the release package lays it
# out ($TOLVAN_DEMO_DATA/install: versions/<v>, current), and the demo backend
# offers it the next version, signed with the demo update key: the launcher
# can show the update, install it and restart into it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
data=${TOLVAN_DEMO_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/tolvan-demo}
mkdir -p "$data"
rm -f "$data/devserver.json"

cmake --build "$build" --target tolvan_demo_release >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
bash scripts/package.sh --program "$build/tolvan-launcher" --version "$version" \
  --key tests/support/test_pki/demo_update.key --out "$data/package" --root "$data/install" >/dev/null

"$build/tools/devserver/tolvan-devserver" "$data" --launcher-release "$build/demo-release" >"$data/devserver.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT INT TERM

for _ in $(seq 200); do
  [ -s "$data/devserver.json" ] && break
  kill -0 "$server" 2>/dev/null || { echo "demo backend failed to start:"; cat "$data/devserver.log"; exit 1; }
  sleep 0.1
done
[ -s "$data/devserver.json" ] || { echo "demo backend did not start in time"; exit 1; }

api_port=$(sed -n 's/.*"api": *"https:\/\/[^:"]*:\([0-9]*\)".*/\1/p' "$data/devserver.json")
browser=$(sed -n 's/.*"browser": *"\(http:\/\/[^"]*\)".*/\1/p' "$data/devserver.json")
[ -n "$api_port" ] && [ -n "$browser" ] || { echo "cannot read $data/devserver.json"; exit 1; }
export TOLVAN_DEV_BACKEND="127.0.0.1:$api_port"
# A former launcher's folder in the demo's own data, so the play page of
# Vellmoor offers its import without looking at the player's real one.
bash scripts/demo-legacy-folder.sh "$data/former-launcher/.Vellmoor"
export TOLVAN_DEV_LEGACY_ROOT="$data/former-launcher/.Vellmoor"
export TOLVAN_DEV_BROWSER="$browser"

# The demo game stays open in a small window until the player closes it, which
# ends it as a game ends (code 0); TESTGAME_MODE=... picks another behaviour
# (see tests/support/testgame/TestGame.java).
export TESTGAME_MODE="${TESTGAME_MODE:-window}"

echo "Demo backend: API on port $api_port, sign-in page at $browser"
echo "Signing in opens this page in the system browser; without a browser, the launcher prints the address to open here."
echo "To stop the demo: \"Quitter\" in the launcher's menu, or Ctrl+C in this terminal."

next=$(sed -n 's/.*"version": *"\([^"]*\)".*/\1/p' "$build/demo-release/release.json")
echo "Launcher $version installed in $data/install; the demo backend offers version $next."
launcher="$data/install/current/tolvan-launcher"
run_launcher() {
  if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "No display: the launcher runs inside a virtual X server (xvfb-run)."
    xvfb-run -a dbus-run-session -- "$launcher" "$@"
  else
    "$launcher" "$@"
  fi
}
# The terminal shows warnings and errors only (the Logs tab keeps everything),
# so the address to open by hand stands out; TOLVAN_LOG chooses otherwise.
if [ -n "${TOLVAN_LOG:-}" ]; then
  run_launcher "$@"
else
  # With pipefail the launcher's own exit status is the pipeline's.
  run_launcher "$@" 2>&1 | { grep --line-buffered -vP '^\S+ (?:\e\[[0-9;]*m)? *(?:INFO|DEBUG|TRACE)(?:\e\[0m)? ' || true; }
fi

#!/usr/bin/env bash
# Starts the demo backend, then the launcher (dev flavour) against it. Stopping
# the launcher stops the demo backend. The demo keeps its state (signed builds,
# accounts) in $TOLVAN_DEMO_DATA, by default ~/.local/share/tolvan-demo, and so
# does its launcher: its XDG data, config, cache and state folders are under
# $TOLVAN_DEMO_DATA/xdg, so a real install's folders are never touched. Only
# the tolvan:// link is the desktop's: while the demo runs, the browser hands it
# to the demo's launcher; the handler it had before comes back when it stops.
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
handler_before=
stop_demo() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  if [ -n "${demo_entry:-}" ]; then
    rm -f "$demo_entry"
    if [ -n "$handler_before" ]; then
      xdg-mime default "$handler_before" x-scheme-handler/tolvan 2>/dev/null || true
    elif [ -f "$real_config/mimeapps.list" ]; then
      # No handler before: the demo's own line goes, nothing else.
      sed -i '/^x-scheme-handler\/tolvan=tolvan-demo-launcher\.desktop;\?$/d' "$real_config/mimeapps.list" || true
    fi
  fi
}
trap stop_demo EXIT INT TERM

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

# The launcher's XDG folders, inside the demo's. The desktop's own settings
# that GTK reads from the config folder (dconf, gtk-3.0, fontconfig: theme,
# text size) are linked in, read as they are; the choice of browser is a copy
# taken at each start, and the applications of the real data folder stay
# visible (XDG_DATA_DIRS), so links open where they always do.
real_config=${XDG_CONFIG_HOME:-$HOME/.config}
real_data=${XDG_DATA_HOME:-$HOME/.local/share}
xdg="$data/xdg"
mkdir -p "$xdg/data" "$xdg/config" "$xdg/cache" "$xdg/state"
for name in dconf gtk-3.0 fontconfig; do
  if [ -e "$real_config/$name" ] && [ ! -e "$xdg/config/$name" ]; then ln -s "$real_config/$name" "$xdg/config/$name"; fi
done
rm -f "$xdg/config/mimeapps.list"
if [ -f "$real_config/mimeapps.list" ]; then cp "$real_config/mimeapps.list" "$xdg/config/mimeapps.list"; fi
demo_env=(XDG_DATA_HOME="$xdg/data" XDG_CONFIG_HOME="$xdg/config" XDG_CACHE_HOME="$xdg/cache"
  XDG_STATE_HOME="$xdg/state" XDG_DATA_DIRS="$real_data:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}")

# The browser opens tolvan:// links with the desktop's handler: an entry of
# the demo's own name (a real install's entry stays as it is) starts the
# demo's launcher with the demo's folders, which hands the link over.
desktop_quote() {
  local text=${1//\\/\\\\}
  text=${text//\"/\\\"}
  text=${text//\$/\\\$}
  text=${text//\`/\\\`}
  printf '"%s"' "$text"
}
if command -v xdg-mime >/dev/null; then
  handler_before=$(xdg-mime query default x-scheme-handler/tolvan 2>/dev/null || true)
  [ "$handler_before" = tolvan-demo-launcher.desktop ] && handler_before=
  exec_line="env"
  for pair in "${demo_env[@]}"; do exec_line+=" $(desktop_quote "$pair")"; done
  exec_line+=" $(desktop_quote "$launcher") %u"
  mkdir -p "$real_data/applications"
  demo_entry="$real_data/applications/tolvan-demo-launcher.desktop"
  printf '[Desktop Entry]\nType=Application\nName=Tolvan Launcher (demo)\nExec=%s\nMimeType=x-scheme-handler/tolvan;\nNoDisplay=true\nTerminal=false\n' \
    "$exec_line" >"$demo_entry"
  xdg-mime default tolvan-demo-launcher.desktop x-scheme-handler/tolvan 2>/dev/null || true
fi

run_launcher() {
  if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "No display: the launcher runs inside a virtual X server (xvfb-run)."
    env "${demo_env[@]}" xvfb-run -a dbus-run-session -- "$launcher" "$@"
  else
    env "${demo_env[@]}" "$launcher" "$@"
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

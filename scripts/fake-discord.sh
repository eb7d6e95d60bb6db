#!/usr/bin/env bash
# Runs a fake local Discord client next to `make run` (in another terminal) and
# prints each rich-presence activity the launcher sets: "Dans le launcher",
# then "En jeu" while the demo game runs, and back when it ends. An argument
# replaces the application id (the dev build's demo id by default).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
program="$build/tools/fake-discord/tolvan-fake-discord"
if [ ! -x "$program" ]; then
  cmake --build "$build" --target tolvan-fake-discord
fi
exec "$program" "$@"

#!/bin/sh
# Starts the player's own copy of the launcher. The package installs the
# program under /usr/lib/tolvan-launcher, which the player cannot write; the
# self-updater needs a tree it can write (versions/<version> and a `current`
# link), so the packaged program is copied into the player's data folder
# (app.tolvan.launcher/program) the first time, and again whenever the
# package brings a newer version than the one `current` names. A version
# the self-updater installed that is newer than the package's is kept.
set -eu
umask 077
packaged=/usr/lib/tolvan-launcher
version=$(cat "$packaged/version")
data=${XDG_DATA_HOME:-$HOME/.local/share}/app.tolvan.launcher
root=$data/program

# Versions are dotted numbers with an optional "-label" that sorts before
# the same unlabelled version: "~" gives dpkg that order.
newer() { dpkg --compare-versions "$(printf '%s' "$1" | tr - '~')" gt "$(printf '%s' "$2" | tr - '~')" 2>/dev/null; }

seed() {
  current=$(readlink "$root/current" 2>/dev/null || true)
  current=${current#versions/}
  if [ -n "$current" ] && [ -x "$root/current/tolvan-launcher" ] && ! newer "$version" "$current"; then
    return 0
  fi
  staging=$root/versions/.staging-$version
  rm -rf "$staging"
  mkdir -p "$staging"
  cp "$packaged/tolvan-launcher" "$staging/tolvan-launcher"
  rm -rf "$root/versions/$version"
  mv "$staging" "$root/versions/$version"
  ln -sfn "versions/$version" "$root/.current-next"
  mv -fT "$root/.current-next" "$root/current"
}

mkdir -p "$root"
# Two starts at once seed one after the other.
(
  flock 9
  seed
) 9>"$root/.seed-lock"
exec "$root/current/tolvan-launcher" "$@"

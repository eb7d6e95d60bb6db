#!/bin/sh
# Starts the player's own copy of the launcher. The package installs the
# program under /usr/lib/tolvan-launcher, which the player cannot write; the
# self-updater needs a tree it can write (versions/<version> and a `current`
# link), so the packaged program is copied into the player's data folder
# (app.tolvan.launcher/program). The copy is made again whenever the package
# brings a newer version than the one `current` names, or the same version
# with other bytes (a rebuild, a repair by `apt install --reinstall`). A
# version the self-updater installed that is newer than the package's is kept.
# A copy that cannot start here (a library gone after a release upgrade, a
# home mounted noexec) gives way to the packaged program; the player's data
# stays where it is either way.
set -eu
umask 077
wrapper=/usr/games/tolvan-launcher
packaged=/usr/lib/tolvan-launcher
version=$(cat "$packaged/version")
data=${XDG_DATA_HOME:-$HOME/.local/share}/app.tolvan.launcher
root=$data/program

# Versions are dotted numbers with an optional "-label" that sorts before
# the same unlabelled version: "~" gives dpkg that order.
newer() { dpkg --compare-versions "$(printf '%s' "$1" | tr - '~')" gt "$(printf '%s' "$2" | tr - '~')" 2>/dev/null; }

current_version() {
  current=$(readlink "$root/current" 2>/dev/null || true)
  printf '%s' "${current#versions/}"
}

# Whether the copy is what the package holds, or a newer version of it.
copy_fits() {
  current=$(current_version)
  [ -n "$current" ] && [ -x "$root/current/tolvan-launcher" ] || return 1
  if [ "$current" = "$version" ]; then
    cmp -s "$packaged/tolvan-launcher" "$root/current/tolvan-launcher"
  else
    ! newer "$version" "$current"
  fi
}

copy_package() {
  staging=$root/versions/.staging-$version
  rm -rf "$staging"
  mkdir -p "$staging"
  cp "$packaged/tolvan-launcher" "$staging/tolvan-launcher"
  rm -rf "$root/versions/$version"
  mv "$staging" "$root/versions/$version"
  ln -sfn "versions/$version" "$root/.current-next"
  mv -fT "$root/.current-next" "$root/current"
}

# Tells the copy which command starts it while the package is installed:
# its desktop entries go through that one, so they end with the package.
mark_packaged() {
  printf '%s\n%s\n' "$wrapper" "$packaged/tolvan-launcher" >"$root/.packaged-next"
  mv -f "$root/.packaged-next" "$root/packaged"
}

seed() {
  copy_fits || copy_package
  [ -e "$root/packaged" ] || mark_packaged
}

# Loads every library and answers: what a copy that cannot run here fails.
starts() { "$root/current/tolvan-launcher" --self-check >/dev/null 2>&1; }

mkdir -p "$root"
# Two starts at once seed one after the other.
(
  flock 9
  seed
) 9>"$root/.seed-lock"
# A version the self-updater switched to and that has not shown its window
# yet starts watched by the packaged program, which goes back to the last
# version that started when this one does not.
if [ -e "$root/trial.json" ]; then
  exec "$packaged/tolvan-launcher" --start-in "$root" "$@"
fi
if ! starts; then
  if ! cmp -s "$packaged/tolvan-launcher" "$root/current/tolvan-launcher"; then
    (
      flock 9
      copy_package
    ) 9>"$root/.seed-lock"
  fi
  if ! starts; then
    echo "tolvan-launcher: la copie de $root ne démarre pas ici, le programme installé démarre à sa place" >&2
    exec "$packaged/tolvan-launcher" "$@"
  fi
fi
exec "$root/current/tolvan-launcher" "$@"

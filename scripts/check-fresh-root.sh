#!/usr/bin/env bash
# The Debian package on a fresh Debian 12 or 13: a minbase root of the
# release from the Debian archive this machine uses, the package's Depends
# resolved against that release's package lists, the package installed in
# it with `apt-get install ./<deb>` (Debian resolves its dependencies),
# then, as an ordinary user of that root under Xvfb: the installed program
# starts against the demo backend (which runs on loopback outside the root)
# until its sign-in card is painted; a tolvan:// link opened with the root's
# xdg-open reaches it; the demo's next version, signed with the demo update
# key, is installed and the launcher restarts into it; an update that
# stops at its real start is undone (the version that started runs again
# and says why); a newer package version is copied in at the next start;
# then `apt-get remove` takes the package away, the player's data stays,
# and no tolvan:// link or entry starts the copy left behind. With --release-program, then a
# release build's program (its compiler settings, no dev code paths) is
# also started there until its web view is mounted and it answers a link.
# With --lint, that release's lintian and appstreamcli check the given
# package at the end. Each step prints its time; any failed step fails the run.
#
# The package is made from the dev build's launcher (the demo backend's
# hosts, CA and update key are compiled into that flavour only); made
# from the same build, it is the same file for both releases (its sha256
# is printed).
#
# The root with the package's dependencies is kept in a cache folder keyed
# by what went into it (suite, archive, the package's Depends, the tools
# below), so a second run only installs the package over a copy-on-write
# layer of it: FRESH_ROOT_CACHE (default ~/.cache/tolvan/fresh-root).
#   scripts/check-fresh-root.sh [--suite bookworm|trixie] [--release-program FILE] [--lint DEB] [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
suite=bookworm
release_program="" lint=""
while [ $# -gt 0 ]; do
  case "$1" in
    --suite) suite=$2; shift 2 ;;
    --release-program) release_program=$(realpath "$2"); shift 2 ;;
    --lint) lint=$(realpath "$2"); shift 2 ;;
    *) break ;;
  esac
done
case "$suite" in
  bookworm | trixie) ;;
  *) echo "fresh-root: --suite bookworm or trixie, not $suite" >&2; exit 2 ;;
esac
build=$(cd "${1:-build}" && pwd)
cache=${FRESH_ROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvan/fresh-root}/$suite
# What the test itself runs in the root besides the package.
tools="xvfb xauth dbus"
started=$SECONDS
step_started=$SECONDS

say() { echo "fresh-root ($suite): $*"; }
# A step done: its line with the seconds it took.
step() {
  say "$1 ($((SECONDS - step_started)) s)"
  step_started=$SECONDS
}
die() {
  echo "fresh-root ($suite): FAILED: $*" >&2
  exit 1
}
for tool in debootstrap dpkg-deb dpkg-shlibdeps node; do
  command -v "$tool" >/dev/null || die "$tool is missing (make deps)"
done
[ "$(id -u)" = 0 ] || die "needs root (debootstrap, chroot, mounts)"
source scripts/debian-root.sh
debian_archive

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
next=$(sed -n 's/.*"version": *"\([^"]*\)".*/\1/p' "$build/demo-release/release.json")
[ -n "$version" ] && [ -n "$next" ] || die "build $build first (tolvan-launcher, tolvan_demo_release)"

work=$(mktemp -d /tmp/tolvan-fresh-root-XXXXXX)
root=$work/root
devserver=""
cleanup() {
  set +e
  # Everything still running inside the root, then what the test started.
  kill_in_root "$root" KILL
  [ -n "$devserver" ] && kill "$devserver" 2>/dev/null && wait "$devserver" 2>/dev/null
  unmount_under "$root"
  # A root being built when the run was stopped.
  [ -z "${base:-}" ] || unmount_under "$base.new"
  if [ "${KEEP_FRESH_ROOT:-0}" = 1 ]; then echo "fresh-root: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

bash scripts/package-deb.sh --program "$build/tolvan-launcher" --version "$version" --out "$work" >"$work/deb.out"
deb=$(sed -n 's/^deb: //p' "$work/deb.out")
depends=$(sed -n 's/^Depends: //p' "$work/deb.out")
say "package $(basename "$deb") sha256 $(sha256sum "$deb" | cut -c1-16)"
say "Depends: $depends"

key=$(printf '%s\n' "$suite" "$mirror" "$security" "$tools" "$depends" upgraded | sha256sum | cut -c1-16)
base=$cache/$key
if [ ! -f "$base/.complete" ]; then
  say "building the root $key (debootstrap --variant=minbase $suite $mirror)"
  unmount_under "$base.new"
  rm -rf "$base.new"
  mkdir -p "$cache"
  bootstrap_root "$suite" "$base.new" "$work/base.log" ||
    { tail -20 "$work/base.log"; die "the root's debootstrap or upgrade failed"; }
  step "root debootstrapped and upgraded"
  # Every library the package names, by this release's own package lists:
  # the failure names what the release lacks.
  if ! chroot "$base.new" apt-get satisfy -s "$depends" >"$work/satisfy.log" 2>&1; then
    umount "$base.new/proc"
    grep -iE 'depends|unmet|not installable|unable' "$work/satisfy.log" | head -20
    die "the package's Depends cannot be met by $suite's packages"
  fi
  step "Depends resolved by $suite's package lists"
  cp "$deb" "$base.new/tmp/"
  # The package pulls its dependencies in and goes again: they stay.
  chroot "$base.new" sh -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
      /tmp/$(basename "$deb") $tools >/dev/null && apt-get remove -y -qq tolvan-launcher >/dev/null &&
      apt-get clean && useradd -m -u 1000 -s /bin/sh joueur" >>"$work/base.log" 2>&1 ||
    { umount "$base.new/proc"; tail -20 "$work/base.log"; die "the root's packages did not install"; }
  umount "$base.new/proc"
  rm -f "$base.new/tmp/$(basename "$deb")"
  touch "$base.new/.complete"
  rm -rf "$base"
  mv "$base.new" "$base"
  step "root's packages installed"
else
  # The cached root keeps its package lists: the same check, quickly.
  chroot "$base" apt-get satisfy -s "$depends" >"$work/satisfy.log" 2>&1 ||
    { grep -iE 'depends|unmet|not installable|unable' "$work/satisfy.log" | head -20; die "the package's Depends cannot be met by $suite's packages"; }
  step "cached root $key; Depends resolved by $suite's package lists"
fi
# Roots of other package lists are dropped: only the newest is worth keeping
# (and the roots kept before there was one folder per release).
find "$cache" -mindepth 1 -maxdepth 1 -type d ! -name "$key" -exec rm -rf {} +
find "${cache%/*}" -mindepth 1 -maxdepth 1 -type d ! -name bookworm ! -name trixie -exec rm -rf {} +

# This run's root: the cached one under a layer of its own.
mount_run_root "$base" "$root" "$work"

cp "$deb" "$root/tmp/"
DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y "/tmp/$(basename "$deb")" \
  >"$work/install.log" 2>&1 || { tail -20 "$work/install.log"; die "apt-get install ./$(basename "$deb") failed"; }
[ -x "$root/usr/games/tolvan-launcher" ] || die "the package did not install /usr/games/tolvan-launcher"
step "installed with apt-get ($(chroot "$root" dpkg-query -W -f='${Version}' tolvan-launcher))"

# The demo backend, outside the root on loopback, offering the next version.
mkdir -p "$work/demo"
"$build/tools/devserver/tolvan-devserver" "$work/demo" --launcher-release "$build/demo-release" \
  >"$work/devserver.log" 2>&1 &
devserver=$!
for _ in $(seq 300); do
  [ -s "$work/demo/devserver.json" ] && break
  sleep 0.1
done
api_port=$(sed -n 's/.*"api": *"https:\/\/[^:"]*:\([0-9]*\)".*/\1/p' "$work/demo/devserver.json" 2>/dev/null)
[ -n "$api_port" ] || { cat "$work/devserver.log"; die "the demo backend did not start"; }

# The player's session in the root: the launcher from the menu's command,
# then, when asked, a link through xdg-open in the same X display.
home=/home/joueur
data=$root$home/.local/share/app.tolvan.launcher
# A player's session in the root: <start> (shell lines that start a program
# in the background), then, for two minutes or until /tmp/end-session
# appears, each link written to /tmp/open-link opened with xdg-open.
write_session() {  # write_session <file> <start>
  {
    printf '%s\n' '#!/bin/sh' "$2"
    cat <<'EOF'
for _ in $(seq 600); do
  if [ -f /tmp/open-link ]; then
    xdg-open "$(cat /tmp/open-link)" >/tmp/xdg-open.out 2>&1
    echo $? >/tmp/xdg-open.status
    rm -f /tmp/open-link
  fi
  [ -f /tmp/end-session ] && exit 0
  sleep 0.2
done
EOF
  } >"$1"
  chmod 0755 "$1"
}
# A link for the session to open, written by the player inside the root: the
# session removes it once opened, which /tmp's sticky bit allows only to its
# owner.
open_link() {  # open_link <url>
  rm -f "$root/tmp/xdg-open.status"
  chroot --userspec=1000:1000 "$root" sh -c 'printf "%s\n" "$1" >/tmp/open-link.new && mv /tmp/open-link.new /tmp/open-link' \
    sh "$1"
}
write_session "$root/tmp/session.sh" '/usr/games/tolvan-launcher >/tmp/launcher.out 2>&1 &'
mkdir -m 0700 "$root/tmp/run-joueur"
chroot "$root" chown joueur:joueur /tmp/run-joueur
chroot --userspec=1000:1000 "$root" env -i HOME=$home USER=joueur LOGNAME=joueur PATH=/usr/local/bin:/usr/bin:/bin:/usr/games \
  LANG=C.UTF-8 TZ=Europe/Paris XDG_RUNTIME_DIR=/tmp/run-joueur TOLVAN_DEV_BACKEND=127.0.0.1:$api_port \
  TOLVAN_DEV_CONTROL=/tmp/control.sock TOLVAN_LOG=info \
  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- /tmp/session.sh >"$work/session.log" 2>&1 &

# Asks the page through the launcher's development control socket.
page() { node "$repo/scripts/fresh-root-page.mjs" "$root/tmp/control.sock" "$1" 2>/dev/null || true; }
eventually() {  # eventually <seconds> <command...>
  local until=$((SECONDS + $1))
  shift
  while [ $SECONDS -lt $until ]; do
    "$@" && return 0
    sleep 0.5
  done
  return 1
}
shows() { [ "$(page "document.body.innerText.includes($(node -e 'console.log(JSON.stringify(process.argv[1]))' "$1"))")" = 'ok true' ]; }
painted() {
  page '(window.__painted = false, requestAnimationFrame(() => requestAnimationFrame(() => window.__painted = true)), 1)' >/dev/null
  sleep 0.3
  [ "$(page 'document.visibilityState === "visible" && window.__painted === true')" = 'ok true' ]
}
launcher_logs() { cat "$data"/logs/* 2>/dev/null || true; }
running_version() {
  page '(window.__version = null, window.__TOLVAN__.invoke("launcher_version", {}).then(v => window.__version = v), 1)' >/dev/null
  sleep 0.3
  page 'window.__version'
}
fail_with_logs() {
  echo "--- launcher output"; cat "$root/tmp/launcher.out" 2>/dev/null | tail -30
  echo "--- launcher log"; launcher_logs | tail -30
  die "$1"
}

# An update whose program answers the start check and then stops at its
# real start (as a build missing a library at window start would): the
# launcher installs it, restarts into it watched, and goes back to the
# version that started; the dialog of that start says why.
check_failed_update_undone() {
  local from=$1 bad=$1.0.1
  mkdir -p "$work/bad"
  # It links only the C library, which both releases have.
  printf '%s\n' '#include <stdio.h>' '#include <string.h>' 'int main(int argc, char** argv) {' \
    '  if (argc == 2 && strcmp(argv[1], "--self-check") == 0) return 0;' \
    '  fputs("FATAL [SEC-001]: pinned manifest signing pubkey is malformed\n", stderr);' '  return 101;' '}' \
    >"$work/bad/bad.c"
  cc -O1 -o "$work/bad/tolvan-launcher" "$work/bad/bad.c" || die "cannot build the program that stops at start"
  bash scripts/package.sh --program "$work/bad/tolvan-launcher" --version "$bad" \
    --key tests/support/test_pki/demo_update.key --out "$work/bad-release" >/dev/null
  kill "$devserver" && wait "$devserver" 2>/dev/null || true
  rm -f "$work/demo/devserver.json"
  "$build/tools/devserver/tolvan-devserver" "$work/demo" --port "$api_port" --launcher-release "$work/bad-release" \
    >>"$work/devserver.log" 2>&1 &
  devserver=$!
  eventually 30 test -s "$work/demo/devserver.json" || { cat "$work/devserver.log"; die "the demo backend did not start again"; }
  eventually 30 sh -c "[ \"\$(node '$repo/scripts/fresh-root-page.mjs' '$root/tmp/control.sock' 1 2>/dev/null)\" = 'ok 1' ]" ||
    fail_with_logs "the launcher does not answer before the failing update"
  page '(window.__TOLVAN__.invoke("updater_install", {}).catch(e => window.__failed = e), 1)' >/dev/null
  eventually 90 sh -c "[ \"\$(readlink '$data/program/current')\" = 'versions/$from' ] && [ ! -e '$data/program/versions/$bad' ] &&
      cat '$data'/logs/* 2>/dev/null | grep -q 'version installée version=$bad'" ||
    fail_with_logs "the update to $bad that stops at start was not undone (current: $(readlink "$data/program/current"))"
  eventually 60 shows "la version $bad ne démarre pas" || fail_with_logs "the start after the undone update did not say why"
  [ "$(running_version)" = "ok \"$from\"" ] || fail_with_logs "the launcher that runs is not $from"
  step "an update to $bad that stops at start is undone: $from runs and says why"
}

# After `apt remove`, what the launcher wrote in the player's home starts
# nothing: a tolvan:// link opened with xdg-open reaches no copy, and the
# copy left in the data folder, started by hand, removes its entries.
check_removed_leaves_no_starter() {
  local entry=$root$home/.local/share/applications/app.tolvan.launcher.desktop
  grep -qx 'Exec=/usr/games/tolvan-launcher %u' "$entry" && grep -qx 'TryExec=/usr/games/tolvan-launcher' "$entry" ||
    { cat "$entry"; die "the home's tolvan:// entry does not start the package's command"; }
  local before
  rm -f "$root/tmp/xdg-open.status"
  before=$(launcher_logs | grep -c 'Tolvan Launcher starting' || true)
  as_player xvfb-run -a dbus-run-session -- sh -c 'xdg-open tolvan://after-remove; echo $? >/tmp/xdg-open.status' \
    >"$work/after-remove.out" 2>&1 || true
  [ "$(cat "$root/tmp/xdg-open.status")" != 0 ] || { cat "$work/after-remove.out"; die "xdg-open opened the link after apt remove"; }
  [ "$(launcher_logs | grep -c 'Tolvan Launcher starting' || true)" = "$before" ] ||
    die "a tolvan:// link started the copy left after apt remove"
  local status=0
  as_player "$home/.local/share/app.tolvan.launcher/program/current/tolvan-launcher" >"$work/left-copy.out" 2>&1 || status=$?
  [ "$status" = 1 ] && grep -q 'désinstallé' "$work/left-copy.out" ||
    { cat "$work/left-copy.out"; die "the copy left after apt remove started (status $status)"; }
  [ ! -e "$entry" ] || die "the copy left after apt remove kept its tolvan:// entry"
  DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get purge -y tolvan-launcher >"$work/purge.log" 2>&1 || true
  step "after apt remove no link or entry starts the left copy; apt purge: $(grep -m1 -E '^E:|is not installed' "$work/purge.log" || tail -1 "$work/purge.log")"
}

eventually 60 shows "Se connecter avec Tolvan" || fail_with_logs "the sign-in card never showed"
eventually 10 painted || fail_with_logs "the sign-in card was not painted"
[ "$(readlink "$data/program/current")" = "versions/$version" ] || fail_with_logs "the program was not seeded into $home/.local/share/app.tolvan.launcher/program"
step "sign-in card painted, $version started from the player's copy"

open_link "tolvan://fresh-root-check"
eventually 30 test -f "$root/tmp/xdg-open.status" || fail_with_logs "xdg-open did not return"
[ "$(cat "$root/tmp/xdg-open.status")" = 0 ] || { cat "$root/tmp/xdg-open.out"; fail_with_logs "xdg-open failed"; }
eventually 20 sh -c "cat '$data'/logs/* 2>/dev/null | grep -q 'deep link received url=tolvan://fresh-root-check'" ||
  fail_with_logs "the tolvan:// link opened with xdg-open never reached the launcher"
step "tolvan:// link opened through xdg-open reached the launcher"

eventually 60 shows "NOUVELLE VERSION DISPONIBLE" || fail_with_logs "the update offer never showed"
[ "$(page '(() => { const b = [...document.querySelectorAll("button")].find(b => b.textContent.includes("Télécharger et installer")); if (!b) return false; b.click(); return true; })()')" = 'ok true' ] ||
  fail_with_logs "no button to install the update"
eventually 90 sh -c "[ \"\$(readlink '$data/program/current')\" = 'versions/$next' ]" ||
  fail_with_logs "current was not switched to $next"
eventually 60 sh -c "cat '$data'/logs/* 2>/dev/null | grep -q 'Tolvan Launcher starting (version $next)'" ||
  fail_with_logs "the launcher did not restart into $next"
step "signed update to $next installed, started and switched to"
check_failed_update_undone "$next"

# The menu's command again: the self-updated copy is newer than the
# package's and stays; a newer package is copied in at the next start.
as_player() {
  chroot --userspec=1000:1000 "$root" env -i HOME=$home USER=joueur PATH=/usr/bin:/bin:/usr/games LANG=C.UTF-8 \
    XDG_RUNTIME_DIR=/tmp/run-joueur TOLVAN_DEV_BACKEND=127.0.0.1:$api_port "$@"
}
as_player timeout 60 /usr/games/tolvan-launcher >"$work/again.out" 2>&1 || { cat "$work/again.out"; die "a second start failed"; }
[ "$(readlink "$data/program/current")" = "versions/$next" ] || die "a start went back to the package's $version"
newer=$next.1
bash scripts/package-deb.sh --program "$build/tolvan-launcher" --version "$newer" --out "$work/newer" >/dev/null
cp "$work/newer/tolvan-launcher_${newer}_"*.deb "$root/tmp/newer.deb"
DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y /tmp/newer.deb >"$work/upgrade.log" 2>&1 ||
  { tail -20 "$work/upgrade.log"; die "apt-get install of $newer failed"; }
as_player timeout 60 /usr/games/tolvan-launcher >"$work/again.out" 2>&1 || { cat "$work/again.out"; die "a start after the upgrade failed"; }
[ "$(readlink "$data/program/current")" = "versions/$newer" ] || die "the newer package $newer was not copied in"
step "a newer self-update is kept at start; a newer package ($newer) is copied in"

touch "$root/tmp/end-session"
kill_in_root "$root"
DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get remove -y tolvan-launcher >"$work/remove.log" 2>&1 ||
  { tail -20 "$work/remove.log"; die "apt-get remove failed"; }
[ ! -e "$root/usr/games/tolvan-launcher" ] && [ ! -e "$root/usr/lib/tolvan-launcher" ] || die "the package left its files"
[ -x "$data/program/versions/$newer/tolvan-launcher" ] && [ -d "$data/logs" ] ||
  die "the player's data did not survive apt-get remove"
step "removed with apt-get; the player's data and program copy stay"
check_removed_leaves_no_starter
# The release flavour, as a player whose folders are its own, once the
# package is gone (its libraries stay): nothing else in the root can start
# or answer a tolvan:// link, so the desktop entry the program writes for
# its links is what xdg-open finds there.
if [ -n "$release_program" ]; then
  install -d -o 1000 -g 1000 "$root/tmp/release" "$root/tmp/release-home"
  install -m 0755 -o 1000 -g 1000 "$release_program" "$root/tmp/release/tolvan-launcher"
  rm -f "$root/tmp/end-session" "$root/tmp/xdg-open.status" "$root/tmp/open-link"
  # Its exit status, when it ends, in a file: the test reads that.
  write_session "$root/tmp/release-session.sh" '(
  /tmp/release/tolvan-launcher >/tmp/release.out 2>&1
  echo $? >/tmp/release.status
) &'
  chroot --userspec=1000:1000 "$root" env -i HOME=/tmp/release-home USER=joueur LOGNAME=joueur \
    PATH=/usr/local/bin:/usr/bin:/bin:/usr/games LANG=C.UTF-8 TZ=Europe/Paris XDG_RUNTIME_DIR=/tmp/run-joueur \
    TOLVAN_LOG=info xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- /tmp/release-session.sh \
    >"$work/release-session.log" 2>&1 &
  release_logs() { cat "$root"/tmp/release-home/.local/share/app.tolvan.launcher/logs/* 2>/dev/null || true; }
  release_failed() {
    echo "--- release program output"; tail -30 "$root/tmp/release.out" 2>/dev/null
    [ -f "$root/tmp/release.status" ] && echo "--- it ended with status $(cat "$root/tmp/release.status")"
    echo "--- release program log"; release_logs | tail -30
    echo "--- its session"; tail -10 "$work/release-session.log"
    die "$1"
  }
  eventually 60 sh -c "test -f '$root/tmp/release.status' ||
      cat '$root'/tmp/release-home/.local/share/app.tolvan.launcher/logs/* 2>/dev/null | grep -q 'shell ready'" ||
    release_failed "the release program never mounted its web view"
  [ ! -f "$root/tmp/release.status" ] || release_failed "the release program ended at its start"
  sleep 3
  [ ! -f "$root/tmp/release.status" ] || release_failed "the release program ended after its start"
  open_link "tolvan://release-check"
  eventually 30 test -f "$root/tmp/xdg-open.status" || release_failed "xdg-open did not return"
  eventually 20 sh -c "cat '$root'/tmp/release-home/.local/share/app.tolvan.launcher/logs/* 2>/dev/null | grep -q 'deep link received url=tolvan://release-check'" ||
    release_failed "the tolvan:// link never reached the release program"
  touch "$root/tmp/end-session"
  kill_in_root "$root"
  step "release program started: web view mounted, a tolvan:// link reached it"
fi

# The release's own lintian and AppStream validator over the given package,
# installed in this run's layer only once every step above is done.
if [ -n "$lint" ]; then
  cp "$lint" "$root/tmp/lint.deb"
  chroot "$root" sh -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq lintian appstream >/dev/null" \
    >"$work/lint-install.log" 2>&1 || { tail -20 "$work/lint-install.log"; die "lintian did not install"; }
  chroot "$root" lintian --display-info --pedantic /tmp/lint.deb 2>&1 | { grep -v '^running with root privileges' || true; } |
    tee "$work/lintian.out"
  ! grep -q '^[EW]: ' "$work/lintian.out" || die "$suite's lintian: errors or warnings above"
  mkdir "$root/tmp/lint-tree"
  dpkg-deb -x "$lint" "$root/tmp/lint-tree"
  chroot "$root" appstreamcli validate --no-net /tmp/lint-tree/usr/share/metainfo/app.tolvan.launcher.metainfo.xml ||
    die "$suite's appstreamcli validate failed"
  step "$(basename "$lint") linted by $suite's lintian $(chroot "$root" dpkg-query -W -f='${Version}' lintian) and appstreamcli"
fi
say "passed in $((SECONDS - started)) s"
echo "1 passed, 0 failed"

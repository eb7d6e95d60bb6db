#!/usr/bin/env bash
# The tree on Debian 13: a minbase trixie root from the Debian archive this
# machine uses, with what scripts/install-deps.sh installs there, builds the
# launcher and the unit and integration suites (the dev preset: -O1, no
# sanitizers, warnings fatal; g++ 14) and runs them; first it lints the
# given Debian package with trixie's lintian and appstreamcli (--lint-only:
# only that).
#
# The root is kept in a cache folder keyed by install-deps.sh and the
# archive, and its compiler cache beside it, so a second run only compiles
# what changed: TRIXIE_BUILD_CACHE (default ~/.cache/tolvan/trixie-build).
# The run has a time budget (--budget SECONDS, else TRIXIE_BUILD_MINUTES,
# default 40): a cold cache on a small machine may not fill in one run. When
# it runs out, what runs stops, the compiler cache keeps what was compiled
# (the next run goes on from there), and the run says how far it got and
# fails; with --out-of-time FILE it writes that into FILE instead and ends
# with status 0, for a caller that records it as not run. A build or test
# failure within the budget always fails.
#   scripts/check-trixie-build.sh [--deb FILE [--lint-only]] [--junit FILE]
#       [--budget SECONDS] [--out-of-time FILE] [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
deb="" junit="" lint_only=0 out_of_time=""
budget=$((${TRIXIE_BUILD_MINUTES:-40} * 60))
while [ $# -gt 0 ]; do
  case "$1" in
    --deb) deb=$(realpath "$2"); shift 2 ;;
    --lint-only) lint_only=1; shift ;;
    --junit) junit=$(realpath -m "$2"); shift 2 ;;
    --budget) budget=$2; shift 2 ;;
    --out-of-time) out_of_time=$(realpath -m "$2"); shift 2 ;;
    *) break ;;
  esac
done
jobs=${1:-3}
cache=${TRIXIE_BUILD_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvan/trixie-build}
suite=trixie
started=$SECONDS
step_started=$SECONDS
root_deadline=$((SECONDS + budget))
source scripts/debian-root.sh

say() { echo "trixie-build: $*"; }
step() {
  say "$1 ($((SECONDS - step_started)) s)"
  step_started=$SECONDS
}
die() {
  echo "trixie-build: FAILED: $*" >&2
  exit 1
}
# The seconds left of the budget (at least 1: `timeout 0` never stops).
left() { echo $((root_deadline - SECONDS > 0 ? root_deadline - SECONDS : 1)); }
as_minutes() { printf '%d.%d min' $(($1 / 60)) $(($1 % 60 / 6)); }
# The budget ran out: how far the run got, as a failure or for the caller.
stopped() {
  local reason="its budget of $(as_minutes "$budget") ran out after $(as_minutes $((SECONDS - started))): $1"
  if [ -n "$out_of_time" ]; then
    say "not finished: $reason"
    printf '%s\n' "$reason" >"$out_of_time"
    exit 0
  fi
  die "$reason"
}
command -v debootstrap >/dev/null || die "debootstrap is missing (make deps)"
[ "$(id -u)" = 0 ] || die "needs root (debootstrap, chroot, mounts)"

debian_archive

work=$(mktemp -d /tmp/tolvan-trixie-build-XXXXXX)
root=$work/root
cleanup() {
  set +e
  kill_in_root "$root" KILL
  unmount_under "$root"
  # A root being built when the run was stopped.
  [ -z "${base:-}" ] || unmount_under "$base.new"
  rm -rf "$work"
}
trap cleanup EXIT

key=$(cat scripts/install-deps.sh - <<<"$suite $mirror $security" | sha256sum | cut -c1-16)
base=$cache/root-$key
if [ ! -f "$base/.complete" ]; then
  say "building the root $key (debootstrap --variant=minbase $suite $mirror, then install-deps.sh)"
  unmount_under "$base.new"
  rm -rf "$base.new"
  mkdir -p "$cache"
  status=0
  bootstrap_root "$suite" "$base.new" "$work/base.log" || status=$?
  [ "$status" != 124 ] || stopped "the $suite root was still being debootstrapped and upgraded (it is built again next time)"
  [ "$status" = 0 ] || { tail -20 "$work/base.log"; die "the $suite root's debootstrap or upgrade failed"; }
  cp scripts/install-deps.sh "$base.new/tmp/"
  within_deadline chroot "$base.new" sh -c "bash /tmp/install-deps.sh && apt-get clean" >>"$work/base.log" 2>&1 || status=$?
  [ "$status" != 124 ] || stopped "the $suite root was still installing the build's packages (it is built again next time)"
  [ "$status" = 0 ] || { tail -20 "$work/base.log"; die "install-deps.sh failed in the $suite root"; }
  umount "$base.new/proc"
  rm -f "$base.new/tmp/install-deps.sh"
  touch "$base.new/.complete"
  rm -rf "$base"
  mv "$base.new" "$base"
  step "root with the build's packages ready"
fi
find "$cache" -mindepth 1 -maxdepth 1 -type d -name 'root-*' ! -name "root-$key" -exec rm -rf {} +

# This run's root: the cached one under a layer of its own, the tree and
# the compiler cache bound in at their own paths.
mkdir -p "$cache/ccache"
mount_run_root "$base" "$root" "$work"
mkdir -p "$root$repo" "$root/ccache"
mount --bind "$repo" "$root$repo"
mount --bind "$cache/ccache" "$root/ccache"
in_root() {
  chroot "$root" env -i HOME=/root PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin LANG=C.UTF-8 TZ=Europe/Paris \
    CI="${CI:-}" CCACHE_DIR=/ccache CCACHE_BASEDIR="$repo" CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=5G \
    bash -c "cd '$repo' && $1"
}
say "$(in_root 'g++ --version | head -1; cmake --version | head -1')"

if [ -n "$deb" ]; then
  cp "$deb" "$root/tmp/"
  in_root "lintian --display-info --pedantic /tmp/$(basename "$deb")" 2>&1 | { grep -v '^running with root privileges' || true; } |
    tee "$work/lintian.out"
  grep -q '^[EW]: ' "$work/lintian.out" && die "lintian on $suite: errors or warnings above"
  in_root "mkdir /tmp/tree && dpkg-deb -x /tmp/$(basename "$deb") /tmp/tree &&
      appstreamcli validate --no-net /tmp/tree/usr/share/metainfo/app.tolvan.launcher.metainfo.xml" ||
    die "appstreamcli validate on $suite failed"
  step "$(basename "$deb") linted by $suite's lintian and appstreamcli"
fi
[ "$lint_only" = 0 ] || { say "passed in $((SECONDS - started)) s"; exit 0; }

# The front end is the dev build's concern: the suites embed the placeholder page.
in_root "cmake --preset dev -B build-trixie -DTOLVAN_BUILD_FRONTEND=OFF >/dev/null" || die "the configure failed"
in_root "ccache -z >/dev/null"
built=0
in_root "timeout $(left) cmake --build build-trixie -j $jobs" >"$work/build.log" 2>&1 || built=$?
if [ "$built" = 124 ]; then
  tail -3 "$work/build.log"
  # Ninja's last "[done/total]": the targets built when it was stopped.
  progress=$(grep -o '^\[[0-9]*/[0-9]*\]' "$work/build.log" | tail -1 | tr -d '[]')
  stopped "${progress%/*} of ${progress#*/} targets built with g++ 14 on $jobs jobs (the compiler cache keeps them: the next run goes on)"
elif [ "$built" != 0 ]; then
  grep -E -B2 -A8 'error:|warning:|undefined reference' "$work/build.log" | head -60
  die "the build failed"
fi
warnings=$(grep -c 'warning:' "$work/build.log" || true)
[ "$warnings" = 0 ] || { grep -A3 'warning:' "$work/build.log" | head -40; die "$warnings warnings"; }
step "built with g++ 14 ($(in_root 'ccache -s' | sed -n 's/^ *Hits: *\([0-9]*\) \/ *\([0-9]*\).*/\1 of \2 from the cache/p' | head -1))"

junit_option=""
[ -z "$junit" ] || { mkdir -p "$root/tmp/junit"; junit_option="--output-junit /tmp/junit/ctest.xml"; }
status=0
in_root "timeout $(left) ctest --test-dir build-trixie --output-on-failure -j $jobs -L '^(unit|integration)\$' $junit_option" || status=$?
[ "$status" != 124 ] || stopped "built, then the unit and integration suites were stopped unfinished"
[ -z "$junit" ] || cp "$root/tmp/junit/ctest.xml" "$junit" 2>/dev/null || true
step "unit and integration suites run"

[ "$status" = 0 ] || die "some suites failed (above)"
say "passed in $((SECONDS - started)) s"

# The minbase Debian roots the fresh-root and the Debian 13 build stages
# work in (scripts/check-fresh-root.sh, scripts/check-trixie-build.sh), by
# one recipe: sourced; the caller defines `die`.
#
# A caller that has a time budget sets root_deadline (a value of SECONDS):
# the steps run through `within_deadline` then stop with status 124 when it
# passes.

# "$@" within what is left before root_deadline, when there is one.
within_deadline() {
  if [ -z "${root_deadline:-}" ]; then
    "$@"
    return
  fi
  local left=$((root_deadline - SECONDS))
  # `timeout 0` would never stop.
  timeout "$((left > 0 ? left : 1))" "$@"
}

# The archive this machine installs from (the first deb.debian.org-style URI
# of its sources) in `mirror`, and the security suite beside it in
# `security`.
debian_archive() {
  local sources
  sources=$(cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null || true)
  mirror=$(printf '%s\n' "$sources" | sed -n 's/^URIs: *\(\S*\/debian\)\/*$/\1/p; s/^deb \(\[[^]]*\] \)\?\(\S*\/debian\)\/* [a-z]* .*/\2/p' | head -1)
  [ -n "$mirror" ] || die "no Debian archive in /etc/apt/sources.list*"
  security=$(printf '%s\n' "$sources" | sed -n 's/^URIs: *\(\S*\/debian-security\)\/*$/\1/p; s/^deb \(\[[^]]*\] \)\?\(\S*\/debian-security\)\/* .*/\2/p' | head -1)
}

unmount_under() {  # unmount_under <folder>: every mount at or below it, deepest first
  local mount
  for mount in $(awk -v r="$1" '$2 == r || index($2, r "/") == 1 {print $2}' /proc/mounts | sort -r); do
    umount -l "$mount"
  done
}

signal_in_root() {  # signal_in_root <root> <signal>: every process whose root it is; status 1 when none
  local proc found=1
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2>/dev/null)" = "$1" ] && kill "-$2" "${proc#/proc/}" 2>/dev/null && found=0
  done
  return $found
}

# Every process whose root it is, ended before it returns: a session's X
# server still dying when the next session starts keeps its display's
# socket, and the next X client of that number reaches it and is refused.
# Killed outright after 10 s.
kill_in_root() {  # kill_in_root <root> [signal]
  local tries
  signal_in_root "$1" "${2:-TERM}" || return 0
  for tries in $(seq 50); do
    sleep 0.2
    signal_in_root "$1" 0 || return 0
  done
  signal_in_root "$1" KILL
  for tries in $(seq 25); do
    sleep 0.2
    signal_in_root "$1" 0 || return 0
  done
  return 0
}

# A minbase root of <suite> from the archive debian_archive found, with
# today's point release and security updates (the release players have), its
# /proc mounted; their output in <log>. Status 124 when root_deadline passed.
bootstrap_root() {  # bootstrap_root <suite> <folder> <log>
  local suite=$1 folder=$2 log=$3
  within_deadline debootstrap --variant=minbase "$suite" "$folder" "$mirror" >"$log" 2>&1 || return $?
  {
    echo "deb $mirror $suite main"
    echo "deb $mirror $suite-updates main"
    [ -z "$security" ] || echo "deb $security $suite-security main"
  } >"$folder/etc/apt/sources.list"
  mount -t proc proc "$folder/proc"
  within_deadline chroot "$folder" sh -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get upgrade -y -qq >/dev/null" \
    >>"$log" 2>&1
}

# This run's root at <root>: the cached <base> under a copy-on-write layer of
# its own in <work> (a copy where overlays cannot be mounted), with /proc,
# /dev, a private /dev/pts and its own /dev/shm and /tmp.
mount_run_root() {  # mount_run_root <base> <root> <work>
  mkdir -p "$2" "$3/upper" "$3/overlay-work"
  if ! mount -t overlay overlay -o "lowerdir=$1,upperdir=$3/upper,workdir=$3/overlay-work" "$2" 2>/dev/null; then
    cp -a "$1/." "$2/"
  fi
  mount -t proc proc "$2/proc"
  mount --bind /dev "$2/dev"
  mount -t devpts -o newinstance devpts "$2/dev/pts" 2>/dev/null || true
  mount -t tmpfs -o mode=1777 tmpfs "$2/dev/shm"
  mount -t tmpfs -o mode=1777 tmpfs "$2/tmp"
}

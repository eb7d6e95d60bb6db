#!/usr/bin/env bash
# Installs every Debian package the project needs, and only what is missing.
# A second run on a ready machine takes seconds: apt-get update runs only when
# something has to be installed.
set -euo pipefail

# Debian 12 (bookworm) and 13 (trixie) name a few packages differently:
# Boost's and OpenJDK's versions are part of their names.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
case "$codename" in
  bookworm) boost=libboost1.81-dev java=17 ;;
  trixie) boost=libboost1.83-dev java=21 ;;
  *) echo "install-deps: Debian 12 (bookworm) or 13 (trixie) is needed, not '${codename:-unknown}'" >&2; exit 1 ;;
esac

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config git
  # libraries
  libgtest-dev libgmock-dev googletest
  nlohmann-json3-dev libfmt-dev libspdlog-dev libhowardhinnant-date-dev
  ca-certificates libcurl4-openssl-dev libssl-dev libsodium-dev libzstd-dev libarchive-dev libbrotli-dev
  "$boost" libcpp-httplib-dev
  # desktop shell and OS services
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libx11-dev libxss-dev libxtst-dev
  libsecret-1-dev libnotify-dev xdg-utils desktop-file-utils
  # the chat's emoji panel draws with a colour emoji font
  fonts-noto-color-emoji
  # test and run environment
  xvfb xauth dbus dbus-x11 x11-utils imagemagick procps psmisc curl
  # the real desktop services the tests start on their private bus, and GIO's
  # own tool to open the desktop entries the launcher writes
  gnome-keyring notification-daemon libglib2.0-bin
  # the keyring tests' own system prompter, on gcr's prompter API
  libgcr-3-dev
  # real-window tests: XTest input, and backtraces of a crash's core file
  libxtst-dev gdb
  # a desktop on the test display: a window manager, and a panel whose
  # notification area is the tray host of the close-to-tray tests
  xfwm4 xfce4-panel
  # the games folder moved onto real NTFS, exFAT, FAT and coarse-time ext4
  # disks: their formatters and FUSE drivers (the kernel here may lack theirs)
  fuse3 ntfs-3g exfatprogs exfat-fuse dosfstools fusefat fuse2fs e2fsprogs util-linux
  # what a screen reader reaches in the real window: the accessibility bus
  # the road tests start on their private session bus, and its Python client
  at-spi2-core python3-pyatspi
  # launcher update packages: signed by the minisign tool in tests and `make package`
  minisign
  # the power-cut tests: their own FUSE file system, built on libfuse3
  libfuse3-dev
  # the Debian package of `make package` (dpkg-deb, dpkg-shlibdeps), its lint,
  # and the fresh Debian 12 and 13 roots `make test` installs it into
  dpkg-dev lintian debootstrap
  # the AppStream metainfo's own validator (appstreamcli validate)
  appstream
  # benchmarks: the lean loopback file host (run in the foreground by the bench, never as a service)
  nginx-light
  # the full JDK: the test game opens an AWT window in the placement tests
  "openjdk-$java-jdk-headless" "openjdk-$java-jdk"
  # front end
  chromium fonts-inter fonts-jetbrains-mono
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js may come from elsewhere on a developer machine (a newer release whose
# package conflicts with Debian's npm): only the commands matter.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"

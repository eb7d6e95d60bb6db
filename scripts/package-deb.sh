#!/usr/bin/env bash
# Builds the Debian 12 package of the launcher with Debian's own tools:
#   <out>/tolvan-launcher_<v>_amd64.deb
# holding the program (/usr/lib/tolvan-launcher), the command that copies it
# into the player's data folder and starts it from there (/usr/games, see
# packaging/debian/tolvan-launcher.sh: the self-updater keeps that copy), a
# menu entry that also opens tolvan:// links, the icon, the AppStream
# metainfo, a manual page and the release notes as the changelog. Depends is
# what dpkg-shlibdeps finds in the program's libraries, plus the programs and
# data it uses without linking them (xdg-utils, the colour emoji font).
#
# package-deb.sh --program FILE --version V --out DIR [--notes FILE] [--date RFC2822-DATE]
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD/packaging/debian

program="" version="" out="" notes="" date=""
while [ $# -gt 0 ]; do
  case "$1" in
    --program) program=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --date) date=$2; shift 2 ;;
    *) echo "package-deb.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$program" ] && [ -n "$version" ] && [ -n "$out" ] || {
  echo "usage: package-deb.sh --program FILE --version V --out DIR [--notes FILE] [--date RFC2822-DATE]" >&2
  exit 2
}
[[ "$version" =~ ^[0-9]+(\.[0-9]+)*(-[0-9A-Za-z.]+)?$ ]] || { echo "package-deb.sh: refused version $version" >&2; exit 2; }
[ -x "$program" ] || { echo "package-deb.sh: $program is not an executable" >&2; exit 1; }
for tool in dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "package-deb.sh: $tool is missing (make deps)" >&2; exit 1; }
done
# The date of the last commit, so the same tree gives the same package.
[ -n "$date" ] || date=$(git log -1 --format=%cD 2>/dev/null || date -R)
epoch=$(date -d "$date" +%s)
# A label ("0.2.0-rc1") would read as a Debian revision: "~" sorts it first.
deb_version=${version/-/\~}
arch=$(dpkg --print-architecture)
name=tolvan-launcher_${deb_version}_$arch.deb

mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "$out/.deb-XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree
doc=$tree/usr/share/doc/tolvan-launcher

install -d "$tree/DEBIAN" "$tree/usr/games" "$tree/usr/lib/tolvan-launcher" "$doc" \
  "$tree/usr/share/applications" "$tree/usr/share/icons/hicolor/scalable/apps" "$tree/usr/share/metainfo" \
  "$tree/usr/share/man/man6"
install -m 0755 "$program" "$tree/usr/lib/tolvan-launcher/tolvan-launcher"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$tree/usr/lib/tolvan-launcher/tolvan-launcher"
printf '%s\n' "$version" >"$tree/usr/lib/tolvan-launcher/version"
chmod 0644 "$tree/usr/lib/tolvan-launcher/version"
install -m 0755 "$src/tolvan-launcher.sh" "$tree/usr/games/tolvan-launcher"
install -m 0644 "$src/tolvan-launcher.desktop" "$tree/usr/share/applications/tolvan-launcher.desktop"
install -m 0644 "$src/app.tolvan.launcher.svg" "$tree/usr/share/icons/hicolor/scalable/apps/app.tolvan.launcher.svg"
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$(date -u -d "@$epoch" +%F)/" "$src/app.tolvan.launcher.metainfo.xml.in" \
  >"$tree/usr/share/metainfo/app.tolvan.launcher.metainfo.xml"
gzip -9n <"$src/tolvan-launcher.6" >"$tree/usr/share/man/man6/tolvan-launcher.6.gz"
install -m 0644 "$src/copyright" "$doc/copyright"
# The program's texts are French: lintian's English spelling lists misread them.
install -d "$tree/usr/share/lintian/overrides"
install -m 0644 "$src/lintian-overrides" "$tree/usr/share/lintian/overrides/tolvan-launcher"

# The release notes as this version's changelog entry: each line of the
# notes one item.
{
  echo "tolvan-launcher ($deb_version) stable; urgency=medium"
  echo
  if [ -n "$notes" ] && grep -q '[^[:space:]]' "$notes"; then
    sed -n 's/^[[:space:]]*[-*][[:space:]]*//; s/^#\+[[:space:]]*//; /[^[:space:]]/p' "$notes" |
      while IFS= read -r item; do printf '%s\n' "$item" | fold -s -w 74 | sed 's/[[:space:]]*$//; 1s/^/  * /; 2,$s/^/    /'; done
  else
    echo "  * Version $version."
  fi
  echo
  echo " -- Tolvan <launcher@tolvan.app>  $(LC_ALL=C date -u -R -d "@$epoch")"
} | gzip -9n >"$doc/changelog.gz"

# dpkg-shlibdeps reads the package's name from a debian/control of its own.
mkdir -p "$work/shlibs/debian"
printf 'Source: tolvan-launcher\n\nPackage: tolvan-launcher\nArchitecture: any\n' >"$work/shlibs/debian/control"
shlibs=$(cd "$work/shlibs" && dpkg-shlibdeps -O "$tree/usr/lib/tolvan-launcher/tolvan-launcher" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "package-deb.sh: dpkg-shlibdeps found no library" >&2; exit 1; }

cat >"$tree/DEBIAN/control" <<EOF
Package: tolvan-launcher
Version: $deb_version
Architecture: $arch
Maintainer: Tolvan <launcher@tolvan.app>
Installed-Size: $(du -sk --exclude=DEBIAN "$tree" | cut -f1)
Depends: $shlibs, fonts-noto-color-emoji, xdg-utils
Section: games
Priority: optional
Description: launcher for the Tolvan games
 Signs the player in to a Tolvan account, installs and updates the games
 from signed manifests, provides their Java runtime, starts and supervises
 the game, reports crashes and updates itself.
 .
 The program is copied into the player's data folder at start and updates
 itself there; removing the package keeps the player's data and games.
EOF

(cd "$tree" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$tree/DEBIAN/md5sums"
find "$tree" -exec touch -h -d "@$epoch" {} +
SOURCE_DATE_EPOCH=$epoch dpkg-deb --root-owner-group -Zxz --build "$tree" "$work/$name" >/dev/null
mv -f "$work/$name" "$out/$name"
echo "deb: $out/$name"
echo "Depends: $(sed -n 's/^Depends: //p' "$tree/DEBIAN/control")"

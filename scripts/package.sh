#!/usr/bin/env bash
# Builds a signed release package of the launcher for linux-x86_64:
#   <out>/tolvan-launcher-<v>-linux-x86_64.tar.gz   the install tree
#   <out>/tolvan-launcher-<v>-linux-x86_64.tar.gz.minisig
#                          minisign signature, trusted comment "version:<v> file:<name>"
#   <out>/release.json     version and file names, what the program needs of
#                          the system (the newest glibc and libstdc++
#                          symbol versions it uses, the libraries it
#                          links), <out>/notes.md the
#                          notes (what the demo backend serves)
# With --root it also lays the install out the way updates expect it:
#   <root>/versions/<v>/                 the unpacked tree
#   <root>/current -> versions/<v>       the version that starts
#   <root>/app.tolvan.launcher.desktop   handles tolvan:// links through <root>/current
# The launcher, started from <root>/current, registers that same entry as the
# tolvan:// handler of the desktop.
# With --release (the release build's package, `make package`) a package
# signed with the demo update key is refused: only dev builds trust that key.
#
# package.sh --program FILE --version V --key SECRET_KEY --out DIR [--root DIR] [--notes FILE] [--release]
set -euo pipefail

program="" version="" key="" out="" root="" notes="" release=0
while [ $# -gt 0 ]; do
  case "$1" in
    --program) program=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --key) key=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --root) root=$2; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --release) release=1; shift ;;
    *) echo "package.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$program" ] && [ -n "$version" ] && [ -n "$key" ] && [ -n "$out" ] || {
  echo "usage: package.sh --program FILE --version V --key SECRET_KEY --out DIR [--root DIR] [--notes FILE] [--release]" >&2
  exit 2
}
# The version names a folder of the install: dotted numbers and an optional label.
[[ "$version" =~ ^[0-9]+(\.[0-9]+)*(-[0-9A-Za-z.]+)?$ ]] || { echo "package.sh: refused version $version" >&2; exit 2; }
[ -x "$program" ] || { echo "package.sh: $program is not an executable" >&2; exit 1; }
[ -r "$key" ] || { echo "package.sh: cannot read the signing key $key" >&2; exit 1; }
command -v minisign >/dev/null || { echo "package.sh: minisign is missing (make deps)" >&2; exit 1; }

name="tolvan-launcher-$version-linux-x86_64.tar.gz"
mkdir -p "$out"
work=$(mktemp -d "$out/.package-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The install tree: the program (the front end is inside it).
mkdir -p "$work/tree"
install -m 0755 "$program" "$work/tree/tolvan-launcher"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -C "$work/tree" -cf - . | gzip -n -6 >"$work/$name"
# A release key may ask for its password on standard input; the demo key has none.
sign_input=/dev/null
[ "$release" = 1 ] && sign_input=/dev/stdin
minisign -S -s "$key" -m "$work/$name" -x "$work/$name.minisig" -t "version:$version file:$name" <"$sign_input" >/dev/null
# Checked on the signature itself, so a copy of the demo key under another
# name or password is refused too.
demo_pub="$(dirname "$0")/../tests/support/test_pki/demo_update.pub"
if [ "$release" = 1 ] && minisign -V -q -p "$demo_pub" -m "$work/$name" -x "$work/$name.minisig" >/dev/null 2>&1; then
  echo "package.sh: a release package cannot be signed with the demo update key" >&2
  exit 1
fi
mv -f "$work/$name" "$work/$name.minisig" "$out/"

# What the program needs of the system it is offered to: the release
# endpoint passes them on, and an updater on a system without them does not
# take the version.
glibc=$(objdump -T "$program" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/^GLIBC_//' | sort -uV | tail -1)
needs=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/"\1"/p' | paste -sd, | sed 's/,/, /g')
# None in a program that does not link libstdc++ (grep then keeps no line).
glibcxx=$(objdump -T "$program" | { grep -o 'GLIBCXX_[0-9][0-9.]*' || true; } | sed 's/^GLIBCXX_//' | sort -uV | tail -1)
[ -n "$glibc" ] && [ -n "$needs" ] || { echo "package.sh: cannot read the program's glibc version or libraries" >&2; exit 1; }
# A program that links libstdc++ names its level; one without it has none to name.
if printf '%s' "$needs" | grep -q '"libstdc++\.so\.'; then
  [ -n "$glibcxx" ] || { echo "package.sh: cannot read the program's libstdc++ version" >&2; exit 1; }
  printf -v glibcxx_member '  "glibcxx": "%s",\n' "$glibcxx"
else
  glibcxx_member=
fi
# The version, file and library names are plain (checked above, sonames
# have no quote): the JSON needs no escaping.
printf '{\n  "version": "%s",\n  "package": "%s",\n  "signature": "%s.minisig",\n  "notes": "notes.md",\n  "glibc": "%s",\n%s  "needs": [%s]\n}\n' \
  "$version" "$name" "$name" "$glibc" "$glibcxx_member" "$needs" >"$out/release.json.tmp"
if [ -n "$notes" ]; then cp "$notes" "$out/notes.md.tmp"; else : >"$out/notes.md.tmp"; fi
mv -f "$out/notes.md.tmp" "$out/notes.md"
mv -f "$out/release.json.tmp" "$out/release.json"
echo "package: $out/$name (signed)"

[ -n "$root" ] || exit 0
# The install root: the tree under versions/<v>, then `current` switched by
# renaming a fresh link over it, as an update does.
mkdir -p "$root/versions"
root=$(cd "$root" && pwd)
rm -rf "$root/versions/$version"
mkdir "$root/versions/$version"
tar -xzmf "$out/$name" -C "$root/versions/$version"
ln -sfn "versions/$version" "$root/.current-next"
mv -fT "$root/.current-next" "$root/current"
exec_path="$root/current/tolvan-launcher"
# The Exec value by the Desktop Entry rules: the path bare unless it holds a
# reserved character (xdg-open without a recognised desktop keeps quotes as
# part of the program's name), else quoted with ", `, $ and \ escaped; a % is
# written %%; then the value is escaped as a string (\ doubled, tab and
# newline as \t and \n). A path with % goes through /usr/bin/env, since GIO
# looks the program up before it reads %% back as %.
exec_command() {
  local path=$1 arg
  if [ -z "$path" ] || printf '%s' "$path" | LC_ALL=C grep -q "[ 	\"'\\\\><~|&;\$*?#()\`]" ||
     [ "$path" != "${path//$'\n'/}" ] || [ "$path" != "${path//$'\r'/}" ]; then
    arg=\"$(printf '%s' "$path" | sed -e 's/[\\"`$]/\\&/g')\"
  else
    arg=$path
  fi
  arg=${arg//%/%%}
  arg=${arg//\\/\\\\}
  arg=${arg//$'\t'/\\t}
  arg=${arg//$'\n'/\\n}
  arg=${arg//$'\r'/\\r}
  case "$path" in *%*) arg="/usr/bin/env $arg" ;; esac
  printf '%s' "$arg"
}
cat >"$root/app.tolvan.launcher.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Tolvan Launcher
Exec=$(exec_command "$exec_path") %u
MimeType=x-scheme-handler/tolvan;
Terminal=false
EOF
echo "install: $root (current -> versions/$version)"

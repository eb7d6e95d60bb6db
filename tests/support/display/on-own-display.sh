#!/bin/sh
# on-own-display.sh [--screen WxHxD] [--] COMMAND [ARG...]
#
# Runs COMMAND on an Xvfb server of its own. The server takes a free display
# number itself (-displayfd) rather than one guessed beforehand, so suites
# started side by side never meet on one display, and its cookie is filed for
# any host and display, so a host name that changes during the run costs
# nothing. Exits with COMMAND's status (1 when the server cannot start).
set -eu

screen=1280x1024x24
if [ "${1-}" = "--screen" ]; then
    screen=$2
    shift 2
fi
[ "${1-}" = "--" ] && shift
if [ $# -eq 0 ]; then
    echo "usage: on-own-display.sh [--screen WxHxD] [--] COMMAND [ARG...]" >&2
    exit 2
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/tolvan-display.XXXXXX")
server=
cleanup() {
    if [ -n "$server" ]; then
        kill "$server" 2>/dev/null || :
        wait "$server" 2>/dev/null || :
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# A wildcard entry (family ffff, no address, no display number) holding a
# fresh MIT-MAGIC-COOKIE-1: the server loads it, every client matches it.
printf 'ffff 0000  0000  0012 4d49542d4d414749432d434f4f4b49452d31 0010 %s\n' "$(mcookie)" |
    xauth -q -f "$dir/auth" nmerge - 2>/dev/null

# Xvfb writes the number it took, once it accepts clients, on descriptor 3.
mkfifo "$dir/ready"
Xvfb -displayfd 3 -auth "$dir/auth" -screen 0 "$screen" -nolisten tcp -noreset \
    3>"$dir/ready" >"$dir/server.log" 2>&1 &
server=$!
number=
read -r number <"$dir/ready" || :
if [ -z "$number" ]; then
    echo "on-own-display.sh: Xvfb did not start:" >&2
    cat "$dir/server.log" >&2
    exit 1
fi

set +e
DISPLAY=":$number" XAUTHORITY="$dir/auth" "$@"
status=$?
set -e
exit "$status"

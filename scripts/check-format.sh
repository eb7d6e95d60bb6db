#!/usr/bin/env bash
# The layout of the tree: C++ by the committed .clang-format, the front end
# by its committed prettier settings. The C++ formatter is npm's
# clang-format package at a pinned version (tools/clang-format, installed
# here when missing): Debian 12 and 13 have no clang-format version in
# common, and each version lays a few constructs out differently.
#   scripts/check-format.sh         lists the files laid out otherwise, fails
#   scripts/check-format.sh --fix   lays them out
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
[ "${1:-}" = --fix ] && fix=1

# The pinned package, installed again when its lock changed or an install
# was cut short.
formatter=tools/clang-format
clang_format=$formatter/node_modules/clang-format/bin/linux_x64/clang-format
want=$(sha256sum "$formatter/package-lock.json" | cut -d' ' -f1)
stamp=$formatter/node_modules/.tolvan-lock.sha256
if [ ! -x "$clang_format" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  (cd "$formatter" && npm ci --no-audit --no-fund --loglevel=error >&2) && echo "$want" >"$stamp" || clang_format=""
fi
prettier=frontend/node_modules/.bin/prettier
status=0

if [ -z "$clang_format" ]; then
  echo "check-format: $formatter: npm ci failed" >&2
  status=1
else
  mapfile -t cpp < <(git ls-files -- '*.cpp' '*.hpp' '*.h')
  if [ "$fix" = 1 ]; then
    "$clang_format" -i "${cpp[@]}"
  else
    bad=$({ "$clang_format" --dry-run --Werror "${cpp[@]}" 2>&1 || true; } |
      sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
    if [ -n "$bad" ]; then
      sed 's/^/check-format: not laid out by .clang-format: /' <<<"$bad" >&2
      status=1
    fi
  fi
fi

if [ ! -x "$prettier" ]; then
  echo "check-format: $prettier is missing (cd frontend && npm ci)" >&2
  status=1
else
  mapfile -t web < <(git ls-files -- 'frontend/*.ts' 'frontend/*.tsx' 'frontend/*.css' | sed 's|^frontend/||')
  if [ "$fix" = 1 ]; then
    (cd frontend && ./node_modules/.bin/prettier --log-level warn --write "${web[@]}")
  else
    bad=$(cd frontend && ./node_modules/.bin/prettier --list-different "${web[@]}" || true)
    if [ -n "$bad" ]; then
      sed 's|^|check-format: not laid out by prettier: frontend/|' <<<"$bad" >&2
      status=1
    fi
  fi
fi

[ "$status" = 0 ] && [ "$fix" = 0 ] && echo "check-format: ${#cpp[@]} C++ and ${#web[@]} front-end files keep their layout"
exit $status

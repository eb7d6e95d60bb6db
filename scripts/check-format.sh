#!/usr/bin/env bash
# The layout of the tree: C++ by the committed .clang-format (Debian 12's
# clang-format 14), the front end by its committed prettier settings.
#   scripts/check-format.sh         lists the files laid out otherwise, fails
#   scripts/check-format.sh --fix   lays them out
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
[ "${1:-}" = --fix ] && fix=1

clang_format=$(command -v clang-format-14 || command -v clang-format || true)
prettier=frontend/node_modules/.bin/prettier
status=0

if [ -z "$clang_format" ]; then
  echo "check-format: clang-format is missing (make deps installs it)" >&2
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

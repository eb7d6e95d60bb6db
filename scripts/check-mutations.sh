#!/usr/bin/env bash
# The mutation list (tests/mutations/, run by scripts/run-mutations.sh) still
# follows the tree, without building anything: every entry is complete, its
# file exists, its change applies to a copy of that file and changes it, and
# its suite is a test the CMake files declare. An entry whose code moved or
# went would otherwise be found only by a `make mutate` run.
#   scripts/check-mutations.sh [entry-name ...]
set -uo pipefail
cd "$(dirname "$0")/.."

. scripts/mutation-entries.sh
mutation_entries "$@" || { echo "check-mutations: no entry in tests/mutations" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
bad() {  # bad <entry> <why>
  echo "check-mutations: $(basename "$1" .mut): $2" >&2
  status=1
}

for entry in "${entries[@]}"; do
  [[ -f $entry ]] || { bad "$entry" "no such entry"; continue; }
  file=$(field "$entry" file)
  expr=$(field "$entry" sed)
  patch_file=$(field "$entry" patch)
  suite=$(field "$entry" suite)
  [[ -n $(field "$entry" breaks) ]] || bad "$entry" "no breaks: line"
  [[ -n $suite ]] || { bad "$entry" "no suite: line"; continue; }
  if ! grep -rqE "(tolvan_test\(|add_test\(NAME )$suite( |\)|$)" tests --include=CMakeLists.txt; then
    bad "$entry" "suite $suite is not a test of tests/**/CMakeLists.txt"
  fi
  [[ -n $file ]] || { bad "$entry" "no file: line"; continue; }
  [[ -f $file ]] || { bad "$entry" "$file is gone"; continue; }
  copy=$scratch/copy
  if [[ -n $expr ]]; then
    cp -- "$file" "$copy"
    if ! sed -i -e "$expr" "$copy" 2>"$scratch/sed.log"; then
      bad "$entry" "its sed expression fails: $(cat "$scratch/sed.log")"
      continue
    fi
    cmp -s -- "$file" "$copy" && bad "$entry" "its sed expression changes nothing in $file"
  elif [[ -n $patch_file ]]; then
    patch=$(dirname "$entry")/$patch_file
    [[ -f $patch ]] || { bad "$entry" "$patch is gone"; continue; }
    mkdir -p "$scratch/tree/$(dirname "$file")"
    cp -- "$file" "$scratch/tree/$file"
    if ! patch -s -p1 -d "$scratch/tree" <"$patch" >"$scratch/patch.log" 2>&1; then
      bad "$entry" "$patch_file does not apply: $(head -n 3 "$scratch/patch.log")"
    elif cmp -s -- "$file" "$scratch/tree/$file"; then
      bad "$entry" "$patch_file changes nothing in $file"
    fi
    rm -rf "$scratch/tree"
  else
    bad "$entry" "neither a sed: nor a patch: line"
  fi
done
((status == 0)) && echo "check-mutations: ${#entries[@]} entries apply to the tree"
exit "$status"

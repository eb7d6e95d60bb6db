# The mutation list's entries (tests/mutations/<name>.mut, "key: value"
# lines; scripts/run-mutations.sh says what each key means), for the scripts
# that read them (scripts/run-mutations.sh, scripts/check-mutations.sh):
# sourced, not run.

# mutation_entries [name ...]: the named entries, or every one, in the array
# `entries`; status 1 when there is none at all.
mutation_entries() {
  local name
  entries=()
  if (($#)); then
    for name in "$@"; do entries+=("tests/mutations/$name.mut"); done
  else
    local saved
    saved=$(shopt -p nullglob || true)
    shopt -s nullglob
    entries=(tests/mutations/*.mut)
    eval "$saved"
  fi
  ((${#entries[@]}))
}

field() {  # field <entry> <key>: the value of the first "key:" line
  sed -n "s/^$2: //p" "$1" | head -n 1
}

# The npm packages the suites run against, for the scripts that run them
# (scripts/run-tests.sh, scripts/run-sanitized.sh): sourced, not run.
# npm ci into a package folder unless its node_modules holds a finished
# install of the present lock. An install cut short (a full disk, a kill)
# leaves packages without the stamp, and is made again rather than trusted.
npm_install() {  # npm_install <folder> [npm ci options...]
  local folder=$1
  shift
  [ -f "$folder/package-lock.json" ] || return 0
  local want stamp=$folder/node_modules/.tolvan-lock.sha256
  want=$(sha256sum "$folder/package-lock.json" | cut -d' ' -f1)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then return 0; fi
  (cd "$folder" && npm ci --no-audit --no-fund "$@") || return 1
  echo "$want" >"$stamp"
}

# The packages of the suites' real peers: the sign-in interop suite runs
# npm's oidc-provider from the front end's packages; the realtime link's
# peer, soketi, has a package folder of its own (no package of it needs an
# install script: uWebSockets.js ships its binaries). The front end's install
# is the front-end stages' too, and must succeed; a failed soketi install is
# the peer suite's to report: it fails under CI=true.
npm_install_peers() {
  npm_install frontend || return 1
  npm_install tests/soketi --ignore-scripts || echo "tests/soketi: npm ci failed" >&2
}

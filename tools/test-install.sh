#!/usr/bin/env bash
# Packs the package as it would be published, with its prebuilt add-ons
# (npm run prebuilds makes them), and installs the tarball into empty
# projects as a user would:
# - on each tested Node.js line, on a PATH that has node and npm but no
#   compiler, make or Python: the install builds nothing and the prebuilt
#   loads;
# - with clang on Node.js 20 and --build-from-source: built from source;
# - with Node.js 26 and npm_config_build_from_source=true, then used on
#   Node.js 20: that build, for another ABI, doesn't shadow the prebuilt;
#   `npm rebuild quellor` on Node.js 20 keeps the prebuilt, and with
#   --build-from-source builds for Node.js 20.
# Each time the smoke check (test/install/smoke.mjs) runs there: require
# and import give the add-on from the file expected, the install built no
# stand-in, and with the stand-in (from this clone's build) running,
# attach() finds it and the quellor command reads its game code; and once
# the typings compile from an ES module with module nodenext
# (test/install/usage.mts). Prints the tarball's size.
# Usage: tools/test-install.sh   (run it where it sees only its own
# emulators, as the tests: in CI, or under unshare --pid --fork --mount-proc)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
npm_cli="${npm_execpath:-$(readlink -f "$(command -v npm)")}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mapfile -t lines < <(grep -v '^#' tools/node-lines)
node20="$(tools/fetch-node.sh linux 20)"
node26="$(tools/fetch-node.sh linux 26)"
"$node20/bin/node" tools/prebuild.js --check
# The stand-in for the smoke check; the package has none.
PATH="$node20/bin:$PATH" npm_config_nodedir="$node20" "$node20/bin/node" "$npm_cli" run build >/dev/null
tarball="$work/$("$node20/bin/node" "$npm_cli" pack --silent --ignore-scripts --pack-destination "$work")"
echo "tarball: $(basename "$tarball"), $(stat -c %s "$tarball") bytes"

# The package's dependencies come from npm's cache when they are there (the
# first install puts them there): the projects test this package's install,
# and a registry that answers slowly or not at all costs each one a minute
# of retries otherwise.
install_flags=(--no-audit --no-fund --prefer-offline)

# with_node PREFIX [VAR=VALUE...] COMMAND...: COMMAND with that release's node
# first on PATH and its headers as npm_config_nodedir.
with_node() {
  local prefix="$1"
  shift
  env PATH="$prefix/bin:$PATH" npm_config_nodedir="$prefix" "$@"
}

# smoke PREFIX prebuilt|build: the smoke check on that release, the add-on
# expected from that file.
smoke() {
  local prefix="$1"
  with_node "$prefix" "$prefix/bin/node" smoke.mjs "$root/build/Release/Dolphin.exe" "$2"
}

new_project() {
  mkdir "$work/$1"
  cp "$root/test/install/smoke.mjs" "$root/test/install/usage.mts" "$work/$1/"
  echo '{ "name": "smoke", "version": "1.0.0", "private": true }' >"$work/$1/package.json"
  cd "$work/$1"
}

# bare_path PREFIX: a folder for PATH with that release's node, this npm
# and npx, and the shell and env that npm's scripts run with: no compiler,
# make or Python.
bare_path() {
  local bin="$work/bare-$(basename "$(dirname "$1")")"
  mkdir -p "$bin"
  ln -sf "$1/bin/node" "$bin/node"
  ln -sf "$npm_cli" "$bin/npm"
  ln -sf "$(dirname "$npm_cli")/npx-cli.js" "$bin/npx"
  ln -sf "$(command -v sh)" "$bin/sh"
  ln -sf "$(command -v env)" "$bin/env"
  for tool in cc gcc g++ c++ clang make python3 python; do
    if PATH="$bin" command -v "$tool" >/dev/null; then echo "test-install: $tool is on $bin" >&2; exit 1; fi
  done
  echo "$bin"
}

for line in "${lines[@]}"; do
  prefix="$("$root/tools/fetch-node.sh" linux "${line%%.*}")"
  echo "== install on Node.js $line with no compiler, make or Python"
  new_project "bare-$line"
  # The install script's output shows, so that it is seen to have run.
  env PATH="$(bare_path "$prefix")" npm_config_nodedir="$prefix" \
    npm install "${install_flags[@]}" --foreground-scripts "$tarball" 2>&1 | tee install.log
  grep -q '^quellor: using the prebuilt prebuilds/linux-x64/quellor\.node\.abi[0-9]*\.glibc\.node' install.log
  [[ ! -e node_modules/quellor/build ]] || { echo "test-install: the install made node_modules/quellor/build" >&2; exit 1; }
  smoke "$prefix" prebuilt
done

echo "== install with clang on Node.js 20, --build-from-source"
new_project clang
with_node "$node20" CC=clang CXX=clang++ "$node20/bin/node" "$npm_cli" install "${install_flags[@]}" "$tarball" --build-from-source
smoke "$node20" build
"$node20/bin/node" "$root/node_modules/typescript/bin/tsc" --noEmit --strict --module nodenext --moduleResolution nodenext usage.mts

echo "== built from source on Node.js 26, then used and rebuilt on Node.js 20"
new_project node26
with_node "$node26" npm_config_build_from_source=true "$node26/bin/node" "$npm_cli" install "${install_flags[@]}" "$tarball"
smoke "$node26" build
# The build for ABI 147 is still there, and gives way to the prebuilt.
smoke "$node20" prebuilt
with_node "$node20" "$node20/bin/node" "$npm_cli" rebuild quellor
smoke "$node20" prebuilt
with_node "$node20" "$node20/bin/node" "$npm_cli" rebuild quellor --build-from-source
smoke "$node20" build

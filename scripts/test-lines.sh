#!/usr/bin/env bash
# Builds the add-on and runs the whole suite (npm test) under each pinned
# Node.js line in turn, fetched once by fetch-node.sh; with --build-only, only
# builds (warnings as errors). Those releases carry no npm: the machine's npm
# runs on each one's node, and npm_config_nodedir points the build at that
# release's headers. The compiler is the one CC and CXX name, as for any
# build.
# Usage: scripts/test-lines.sh [--build-only] [VERSION|MAJOR...]
#   (default: every line of scripts/node-lines)
set -euo pipefail
cd "$(dirname "$0")/.."

script=test
if [[ "${1:-}" == --build-only ]]; then
  script=build
  shift
fi
lines=("$@")
((${#lines[@]})) || mapfile -t lines < <(grep -v '^#' scripts/node-lines)
npm_cli="${npm_execpath:-$(readlink -f "$(command -v npm)")}"

for version in "${lines[@]}"; do
  prefix="$(scripts/fetch-node.sh linux "$version")"
  echo "== npm run $script: Node.js $("$prefix/bin/node" --version), ${CXX:-the default compiler}"
  PATH="$prefix/bin:$PATH" npm_config_nodedir="$prefix" "$prefix/bin/node" "$npm_cli" run "$script"
done

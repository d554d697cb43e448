#!/usr/bin/env bash
# Runs bench/tracker.js under each pinned Node.js line in turn (fetched once
# by tools/fetch-node.sh), the add-ons built against that line's headers,
# each run in a PID namespace of its own, so that no other emulator or
# stand-in on the machine is found (unshare --pid needs root).
# Usage: bench/tracker-lines.sh [VERSION|MAJOR...]  (default: every line of
# tools/node-lines). build/ is left built for the last line: `npm run
# build` makes it the machine's again.
set -euo pipefail
cd "$(dirname "$0")/.."

lines=("$@")
((${#lines[@]})) || mapfile -t lines < <(grep -v '^#' tools/node-lines)
npm_cli="${npm_execpath:-$(readlink -f "$(command -v npm)")}"

for version in "${lines[@]}"; do
  prefix="$(tools/fetch-node.sh linux "$version")"
  echo "== bench/tracker.js: Node.js $("$prefix/bin/node" --version)"
  # The build's own output goes to its log; a failed build shows it.
  log="$(mktemp)"
  if ! env PATH="$prefix/bin:$PATH" npm_config_nodedir="$prefix" npm_execpath="$npm_cli" \
    "$prefix/bin/node" scripts/build.js >"$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
  env PATH="$prefix/bin:$PATH" npm_config_nodedir="$prefix" npm_execpath="$npm_cli" \
    unshare --pid --fork --mount-proc "$prefix/bin/node" bench/tracker.js
done

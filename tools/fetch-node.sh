#!/usr/bin/env bash
# Fetches a pinned Node.js release from the npm registry, once, and prints
# the folder that holds it: bin/node (or node.exe) and, for linux,
# include/node with the headers of that version. A line's major alone, as
# 20, names that line's pinned release (tools/node-lines).
# Usage: tools/fetch-node.sh linux|win VERSION|MAJOR
set -euo pipefail
platform="$1"
version="$2"
case "$platform" in linux | win) ;; *) echo "fetch-node: platform must be linux or win" >&2; exit 2 ;; esac
if [[ "$version" =~ ^[0-9]+$ ]]; then
  pinned="$(grep -m1 "^$version\." "$(dirname "$0")/node-lines" || true)"
  [[ -n "$pinned" ]] || { echo "fetch-node: Node.js $version is no tested line (tools/node-lines)" >&2; exit 2; }
  version="$pinned"
fi
cache="${QUELLOR_NODE_CACHE:-$HOME/.cache/quellor/nodes}"
folder="$cache/node-$platform-x64-$version"
if [[ ! -d "$folder/package" ]]; then
  mkdir -p "$folder"
  tarball="$(cd "$folder" && npm pack --silent "node-$platform-x64@$version")"
  tar -xzf "$folder/$tarball" -C "$folder"
  rm "$folder/$tarball"
fi
echo "$folder/package"

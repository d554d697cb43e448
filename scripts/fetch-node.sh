#!/usr/bin/env bash
# Fetches a pinned Node.js release from the npm registry, once, and prints
# the folder that holds it: bin/node (or node.exe) and, for linux,
# include/node with the headers of that version.
# Usage: scripts/fetch-node.sh linux|win VERSION
set -euo pipefail
platform="$1"
version="$2"
case "$platform" in linux | win) ;; *) echo "fetch-node: platform must be linux or win" >&2; exit 2 ;; esac
cache="${QUELLOR_NODE_CACHE:-$HOME/.cache/quellor/nodes}"
folder="$cache/node-$platform-x64-$version"
if [[ ! -d "$folder/package" ]]; then
  mkdir -p "$folder"
  tarball="$(cd "$folder" && npm pack --silent "node-$platform-x64@$version")"
  tar -xzf "$folder/$tarball" -C "$folder"
  rm "$folder/$tarball"
fi
echo "$folder/package"

#!/usr/bin/env bash
# Builds with clang, warnings as errors, on every tested line it can (their
# pinned releases are those of tools/node-lines), and runs the smoke tests
# (the files marked smoke in test/line-tests: the glue, buffers and worker
# threads) on one build of each: Debian's clang (14) on Node.js 20, and
# clang-16 on Node.js 26, whose headers need C++20's <source_location>,
# which clang 14 with libstdc++ lacks. The rest of the suite tests the same
# sources, built by g++, with and without sanitizers.
# Usage: tools/test-clang.sh
set -euo pipefail
cd "$(dirname "$0")/.."

CC=clang CXX=clang++ tools/test-lines.sh --smoke 20
CC=clang CXX=clang++ tools/test-lines.sh --build-only 22 24
if ! command -v clang++-16 >/dev/null; then
  echo "test-clang: no clang++-16 (apt-get install clang-16): Node.js 26 not built with clang" >&2
  [[ -z "${CI:-}" ]] || exit 1
  exit 0
fi
CC=clang-16 CXX=clang++-16 tools/test-lines.sh --smoke 26
CC=clang-16 CXX=clang++-16 tools/test-lines.sh --build-only 20 22 24

#!/usr/bin/env bash
# Builds the add-on with AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer, and runs the whole test suite (npm test) against that build,
# with the sanitizer runtime preloaded into every host process that loads it.
# Any report ends that host with a failure status, which fails its test.
set -euo pipefail
cd "$(dirname "$0")/.."

headers="$(node -p "require('path').resolve(process.execPath, '../../include/node')")"
# The C++ standard that these headers need (Node 24 and later: C++20).
std="$(grep -o -m1 -- "-std=gnu++[0-9]*" "$headers/common.gypi")"
mkdir -p build/sanitize
g++ "$std" -shared -fPIC -O1 -g -fno-omit-frame-pointer \
  -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all \
  -fno-exceptions -fno-rtti -Wall -Wextra -Wno-unused-parameter -Werror \
  -I. -I"$headers" -DBUILDING_NODE_EXTENSION \
  quellor.cc emulator_discovery.cc platform/process_linux.cc \
  -o build/sanitize/quellor.node

export QUELLOR_ADDON="$PWD/build/sanitize/quellor.node"
QUELLOR_HOST_PRELOAD="$(g++ -print-file-name=libasan.so)"
export QUELLOR_HOST_PRELOAD
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
npm test

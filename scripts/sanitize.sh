#!/usr/bin/env bash
# Builds the add-on with sanitizers and runs tests against that build, with
# the sanitizer runtime preloaded into every host process that loads it.
# Any report ends that host with a failure status, which fails its test.
#   scripts/sanitize.sh          AddressSanitizer, UndefinedBehaviorSanitizer
#                                and LeakSanitizer, over the whole suite
#   scripts/sanitize.sh thread   ThreadSanitizer, over the worker-thread tests
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-address}"
case "$mode" in
  address)
    sanitizers=(-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all)
    runtime=libasan.so
    export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    tests=(npm test)
    ;;
  thread)
    sanitizers=(-fsanitize=thread)
    runtime=libtsan.so
    # node itself is not instrumented: only the add-on's accesses count.
    export TSAN_OPTIONS=halt_on_error=1:ignore_noninstrumented_modules=1
    tests=(node --test test/workers.test.js)
    ;;
  *) echo "usage: scripts/sanitize.sh [address|thread]" >&2; exit 2 ;;
esac

headers="$(node -p "require('path').resolve(process.execPath, '../../include/node')")"
# The C++ standard that these headers need (Node 24 and later: C++20).
std="$(grep -o -m1 -- "-std=gnu++[0-9]*" "$headers/common.gypi")"
mkdir -p "build/sanitize-$mode"
node scripts/build.js
g++ "$std" -shared -fPIC -O1 -g -fno-omit-frame-pointer "${sanitizers[@]}" \
  -fno-exceptions -fno-rtti -Wall -Wextra -Wno-unused-parameter -Wno-cast-function-type -Werror \
  -I. -I"$headers" -DBUILDING_NODE_EXTENSION -DNODE_GYP_MODULE_NAME=quellor \
  quellor.cc emulator_discovery.cc platform/process_linux.cc -ldl \
  -o "build/sanitize-$mode/quellor.node"

export QUELLOR_ADDON="$PWD/build/sanitize-$mode/quellor.node"
QUELLOR_HOST_PRELOAD="$(g++ -print-file-name="$runtime")"
export QUELLOR_HOST_PRELOAD
"${tests[@]}"

#!/usr/bin/env bash
# Builds both add-ons (quellor and quellor_tracker) with sanitizers and runs
# tests against those builds, with the sanitizer runtime preloaded into every
# host process that loads them. Any report ends that host with a failure
# status, which fails its test.
#   tools/sanitize.sh            AddressSanitizer, UndefinedBehaviorSanitizer
#                                and LeakSanitizer, over the whole suite
#   tools/sanitize.sh thread     ThreadSanitizer, over the worker-thread tests
#                                and the tracker's (its workers among them)
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-address}"
case "$mode" in
  address)
    runtime=libasan.so
    export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    tests=(npm test)
    ;;
  thread)
    runtime=libtsan.so
    # node itself is not instrumented: only the add-on's accesses count.
    export TSAN_OPTIONS=halt_on_error=1:ignore_noninstrumented_modules=1
    tests=(node --test --test-concurrency=1 test/core-workers.test.js test/tracker.test.js)
    ;;
  *) echo "usage: tools/sanitize.sh [address|thread]" >&2; exit 2 ;;
esac

# g++ builds it: the runtime preloaded below is g++'s.
CC=gcc CXX=g++ node scripts/build.js --sanitize="$mode"

# The tests take both add-ons from one folder, under their own names
# (test/fixtures/addons.js).
addons="$PWD/build/sanitize-$mode"
mkdir -p "$addons"
for addon in quellor quellor_tracker; do
  ln -sf "../Release/$addon-sanitize-$mode.node" "$addons/$addon.node"
done
export QUELLOR_TEST_ADDONS="$addons"
QUELLOR_HOST_PRELOAD="$(g++ -print-file-name="$runtime")"
export QUELLOR_HOST_PRELOAD
"${tests[@]}"

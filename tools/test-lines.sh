#!/usr/bin/env bash
# Builds the add-on under each pinned Node.js line in turn, fetched once by
# fetch-node.sh, and runs there the test files that depend on the line
# (test/line-tests); with --all, the whole suite (npm test); with --smoke,
# the files marked smoke there (a build's smoke run); with --build-only,
# only builds (warnings as errors). Those releases carry no npm: the
# machine's npm runs on each one's node, and npm_config_nodedir points the
# build at that release's headers. The compiler is the one CC and CXX name,
# as for any build.
# Usage: tools/test-lines.sh [--all|--smoke|--build-only] [VERSION|MAJOR...]
#   (default: every line of tools/node-lines)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=line
case "${1:-}" in
  --all | --smoke | --build-only) mode="${1#--}"; shift ;;
esac
lines=("$@")
((${#lines[@]})) || mapfile -t lines < <(grep -v '^#' tools/node-lines)
npm_cli="${npm_execpath:-$(readlink -f "$(command -v npm)")}"

# The files of test/line-tests, or those of them marked with the word $1.
line_tests() {
  awk -v tag="$1" '!/^#/ && NF { for (i = 2; i <= NF; i++) if ($i == tag) { print "test/" $1; next } if (tag == "") print "test/" $1 }' test/line-tests
}
case "$mode" in
  all) tests=() ;;
  line) mapfile -t tests < <(line_tests "") ;;
  smoke) mapfile -t tests < <(line_tests smoke) ;;
esac

for version in "${lines[@]}"; do
  prefix="$(tools/fetch-node.sh linux "$version")"
  with_line=(env PATH="$prefix/bin:$PATH" npm_config_nodedir="$prefix")
  what="npm run test"
  case "$mode" in
    build-only) what="npm run build" ;;
    line | smoke) what="$mode tests (${#tests[@]} files)" ;;
  esac
  echo "== $what: Node.js $("$prefix/bin/node" --version), ${CXX:-the default compiler}"
  if [[ "$mode" == all ]]; then
    "${with_line[@]}" "$prefix/bin/node" "$npm_cli" run test
    continue
  fi
  "${with_line[@]}" "$prefix/bin/node" "$npm_cli" run build
  if [[ "$mode" != build-only ]]; then
    "${with_line[@]}" "$prefix/bin/node" --test --test-concurrency=1 "${tests[@]}"
  fi
done

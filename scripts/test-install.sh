#!/usr/bin/env bash
# Packs the package as it would be published and installs the tarball into
# empty projects as a user would: one with clang on Node.js 20, one with
# Node.js 26, which `npm rebuild quellor` then rebuilds for Node.js 20. Each
# time a smoke check runs there: require and import give the add-on, the
# install built no stand-in, and with the stand-in (from this clone's build)
# running, attach() finds it and the quellor command reads its game code;
# the typings compile from an ES module with module nodenext.
# Usage: scripts/test-install.sh   (run it where it sees only its own
# emulators, as the tests: in CI, or under unshare --pid --fork --mount-proc)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
npm_cli="${npm_execpath:-$(readlink -f "$(command -v npm)")}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

node20="$(scripts/fetch-node.sh linux 20)"
node26="$(scripts/fetch-node.sh linux 26)"
# The stand-in for the smoke check; the package has none.
PATH="$node20/bin:$PATH" npm_config_nodedir="$node20" "$node20/bin/node" "$npm_cli" run build >/dev/null
tarball="$work/$("$node20/bin/node" "$npm_cli" pack --silent --ignore-scripts --pack-destination "$work")"

cat >"$work/smoke.mjs" <<'SMOKE'
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import readline from 'node:readline';
import quellor, { attach, readProcessMemory } from 'quellor';

const [standinPath] = process.argv.slice(2);
const required = createRequire(import.meta.url)('quellor');
assert.equal(quellor, required);
assert.equal(attach, required.attach);
assert.deepEqual(Object.keys(required), ['attach', 'detach', 'readProcessMemory']);
assert.equal((await import('quellor/guest')).default, createRequire(import.meta.url)('quellor/guest'));
for (const leftover of ['build/Release/Dolphin.exe', 'build/standin.target.mk', 'standin', 'test']) {
  assert.ok(!fs.existsSync(`node_modules/quellor/${leftover}`), `${leftover} is in the install`);
}

const standin = spawn(standinPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
try {
  const ready = await new Promise((resolve) => readline.createInterface({ input: standin.stdout }).once('line', resolve));
  assert.match(ready, /^ready pid=\d+$/);
  assert.equal(attach(), false);
  assert.equal(Buffer.from(readProcessMemory(0, 6)).toString('latin1'), 'GQLE01');
  const info = execFileSync(process.execPath, ['node_modules/.bin/quellor', 'info', '--json'], { encoding: 'utf8' });
  assert.deepEqual(JSON.parse(info), { attached: true, gameCode: 'GQLE01' });
} finally {
  standin.stdin.end();
}
console.log(`smoke check passed on Node.js ${process.version}`);
SMOKE
cat >"$work/usage.mts" <<'TYPES'
import quellor, { attach, type ReadError } from 'quellor';
const attached: boolean | undefined = attach();
const bytes: ArrayBuffer = quellor.readProcessMemory(0, 6);
const failure: ReadError | undefined = undefined;
console.log(attached, bytes, failure);
TYPES

# with_node PREFIX [VAR=VALUE...] COMMAND...: COMMAND with that release's node
# first on PATH and its headers as npm_config_nodedir.
with_node() {
  local prefix="$1"
  shift
  env PATH="$prefix/bin:$PATH" npm_config_nodedir="$prefix" "$@"
}

smoke() {
  local prefix="$1"
  with_node "$prefix" "$prefix/bin/node" smoke.mjs "$root/build/Release/Dolphin.exe"
}

new_project() {
  mkdir "$work/$1"
  cp "$work/smoke.mjs" "$work/usage.mts" "$work/$1/"
  echo '{ "name": "smoke", "version": "1.0.0", "private": true }' >"$work/$1/package.json"
  cd "$work/$1"
}

echo "== install with clang on Node.js 20"
new_project clang
with_node "$node20" CC=clang CXX=clang++ "$node20/bin/node" "$npm_cli" install --no-audit --no-fund "$tarball"
smoke "$node20"
"$node20/bin/node" "$root/node_modules/typescript/bin/tsc" --noEmit --strict --module nodenext --moduleResolution nodenext usage.mts

echo "== install on Node.js 26, then npm rebuild quellor on Node.js 20"
new_project node26
with_node "$node26" "$node26/bin/node" "$npm_cli" install --no-audit --no-fund "$tarball"
smoke "$node26"
with_node "$node20" "$node20/bin/node" "$npm_cli" rebuild quellor
smoke "$node20"

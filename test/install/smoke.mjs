// The smoke check of an install (tools/test-install.sh), run in a project
// that has the packed package installed:
//   node smoke.mjs STANDIN prebuilt|build
// require and import give the add-on from the file expected (the prebuilt
// for this ABI, or a build in the install), the install holds no stand-in
// or tests, and with the stand-in running, attach() finds it and the
// quellor command reads its game code.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import readline from 'node:readline';
import quellor, { attach, readProcessMemory } from 'quellor';

const [standinPath, expected] = process.argv.slice(2);
const require = createRequire(import.meta.url);
const required = require('quellor');
// The add-on file that loaded: the prebuilt for this ABI, or a build here.
const loaded = Object.keys(require.cache).filter((file) => file.endsWith('.node'));
const wanted = expected === 'prebuilt'
  ? `node_modules/quellor/prebuilds/linux-x64/quellor.node.abi${process.versions.modules}.glibc.node`
  : 'node_modules/quellor/build/Release/quellor.node';
assert.deepEqual(loaded, [`${process.cwd()}/${wanted}`]);
assert.equal(quellor, required);
assert.equal(attach, required.attach);
assert.deepEqual(Object.keys(required), ['attach', 'detach', 'readProcessMemory']);
assert.equal((await import('quellor/guest')).default, createRequire(import.meta.url)('quellor/guest'));
for (const leftover of ['build/Release/Dolphin.exe', 'build/test_programs.target.mk', 'build/test', 'test']) {
  assert.ok(!fs.existsSync(`node_modules/quellor/${leftover}`), `${leftover} is in the install`);
}

const standin = spawn(standinPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
try {
  const ready = await new Promise((resolve) => readline.createInterface({ input: standin.stdout }).once('line', resolve));
  assert.match(ready, /^ready pid=\d+$/);
  assert.equal(attach(), false);
  assert.equal(Buffer.from(readProcessMemory(0, 6)).toString('latin1'), 'GQLE01');
  const info = execFileSync(process.execPath, ['node_modules/.bin/quellor', 'info', '--json'], { encoding: 'utf8' });
  const pid = Number(/^ready pid=(\d+)$/.exec(ready)[1]);
  const { emulators, ...taken } = JSON.parse(info);
  assert.deepEqual(taken, { attached: true, pid, gameCode: 'GQLE01',
    disc: { gameId: 'GQLE', maker: '01', discNumber: 0, revision: 0 }, mem2: false,
    memories: { mem1: true, mem2: false, mem1Bytes: 0x2000000, mem2Bytes: null }, reads: { way: 'mapped' } });
  assert.deepEqual(emulators.map((emulator) => [emulator.pid, emulator.taken, emulator.gameCode]), [[pid, true, 'GQLE01']]);
} finally {
  standin.stdin.end();
}
console.log(`smoke check passed on Node.js ${process.version}, ${expected} loaded`);

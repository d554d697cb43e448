'use strict';
// Run by tools/test-oldlinux.sh in the older userland, with a line's official
// node, from a folder where the packed package is installed: both entries
// load its prebuilts (no build of its own is there) and read the stand-in's
// guest memory, and a failed read's Error keeps its system name (on glibc
// before 2.32 the add-on's own table gives it). Prints one line; exits 1 on
// the first thing that's wrong.
// Usage: node oldlinux-reads.js STANDIN_PID
const assert = require('node:assert/strict');
const path = require('node:path');

const pid = Number(process.argv[2]);
// The stand-in's memory: its game code at 0, from 0x40 on each aligned word
// its own offset, big-endian.
const GAME_CODE = 'GQLE01';
const PATTERN_OFFSET = 0x1000;

const quellor = require('quellor');
const tracker = require('quellor/tracker');
const loaded = Object.keys(require.cache).filter((file) => file.endsWith('.node')).map((file) => path.basename(file));
const abi = process.versions.modules;
assert.deepEqual(loaded.sort(), [`quellor.node.abi${abi}.glibc.node`, `quellor_tracker.node.abi${abi}.glibc.node`],
  'the prebuilts are what loaded');

assert.throws(() => quellor.readProcessMemory(0, 4), { message: 'Bad file descriptor', errno: 9, code: 'EBADF' },
  'a read before attach() fails with the system\'s text and name');
assert.equal(quellor.attach(), false, 'require(\'quellor\').attach() finds the stand-in');
assert.equal(Buffer.from(quellor.readProcessMemory(0, 6)).toString('latin1'), GAME_CODE);
assert.equal(Buffer.from(quellor.readProcessMemory(PATTERN_OFFSET, 4)).readUInt32BE(0), PATTERN_OFFSET);
assert.throws(() => quellor.readProcessMemory(0, -1), { message: 'Invalid argument', errno: 22, code: 'EINVAL' });

const status = tracker.attach({ pid });
assert.equal(status.attached, true, `quellor/tracker attaches: ${status.reason}`);
assert.equal(status.gameCode, GAME_CODE);
const word = Buffer.alloc(4);
tracker.readInto(0x80000000 + PATTERN_OFFSET, word);
assert.equal(word.readUInt32BE(0), PATTERN_OFFSET);
console.log(`oldlinux: Node.js ${process.version} (glibc ${process.report.getReport().header.glibcVersionRuntime}): `
  + `${loaded.join(', ')} read ${GAME_CODE} through both entries, ${status.reads.way}`);

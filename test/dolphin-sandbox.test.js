'use strict';
// The real emulator (Debian's dolphin-emu) in a bubblewrap sandbox shaped
// like the app-store package's on Linux handhelds: a PID namespace of its
// own, a private /dev/shm (where its guest memory object lives), the
// binary at /app/bin. From outside, require('quellor') and quellor/tracker
// attach and read the program's bytes and counter, by mapping, and
// quellor scan finds the counter.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { MIRRORS } = require('../lib/guest');
const { HEADER_BYTES, PROGRAM_ADDRESS, testProgram } = require('./support/dol');
const {
  SANDBOXED_EMULATOR, attachWhenRunning, dolphinSkipReason, findEmulator, sandboxOf, sandboxSkipReason, sandboxed,
  scanForRisingWord, startDolphin,
} = require('./support/dolphin');
const { skipIfEmulatorRunning, withHost } = require('./support/processes');

const skip = dolphinSkipReason() || sandboxSkipReason() || skipIfEmulatorRunning();

const GAME_CODE = 'QSBX01';
const MARKERS = [[0x10000, 0x51E11001], [0x1FFFFFC, 0x51E11002]];
const COUNTER_OFFSET = 0x10300;
const TIMEOUT_MS = 15000;

// A host's answer, or what it threw.
function answer(reply) {
  if ('error' in reply) throw new Error(`the host: ${reply.error}: ${reply.message}`);
  return reply.value;
}

// Runs in the host: attach(false) until the program has written its game code,
// then its text, markers and counter twice, 20 ms apart.
function readThroughQuellor(q, gameCode, textOffset, textLength, offsets, timeoutMs) {
  const pause = new Int32Array(new SharedArrayBuffer(4));
  const startedAt = Date.now();
  const word = (offset) => new DataView(q.readProcessMemory(offset, 4)).getUint32(0);
  for (;;) {
    try {
      q.attach(false);
      if (Buffer.from(q.readProcessMemory(0, 6)).toString('latin1') === gameCode) break;
      if (Date.now() - startedAt > timeoutMs) throw new Error(`no game code ${gameCode} in ${timeoutMs} ms`);
    } catch (error) {
      if (Date.now() - startedAt > timeoutMs) throw error;
    }
    Atomics.wait(pause, 0, 0, 5);
  }
  const text = Buffer.from(q.readProcessMemory(textOffset, textLength)).toString('hex');
  const words = offsets.map(word);
  const before = word(offsets.at(-1));
  Atomics.wait(pause, 0, 0, 20);
  return { text, words, counter: [before, word(offsets.at(-1))] };
}

// Runs in the host, attached: the same through quellor/tracker.
function readThroughTracker(q, textAddress, textLength, addresses) {
  const { tracker } = require('./tracker');
  const pause = new Int32Array(new SharedArrayBuffer(4));
  const read = (address, byteLength) => {
    const bytes = Buffer.alloc(byteLength);
    tracker.readInto(address, bytes);
    return bytes;
  };
  const words = addresses.map((address) => read(address, 4).readUInt32BE(0));
  const before = read(addresses.at(-1), 4).readUInt32BE(0);
  Atomics.wait(pause, 0, 0, 20);
  return { text: read(textAddress, textLength).toString('hex'), words,
    counter: [before, read(addresses.at(-1), 4).readUInt32BE(0)] };
}

test('a sandboxed emulator, seen from outside: both entries read its program by mapping, and the scanner '
  + 'finds its counter', { skip }, async (t) => {
  const dol = testProgram({ gameCode: GAME_CODE, markers: MARKERS, counterOffset: COUNTER_OFFSET });
  const text = dol.subarray(HEADER_BYTES).toString('hex');
  const offsets = [...MARKERS.map(([offset]) => offset), COUNTER_OFFSET];
  const dolphin = startDolphin(dol, { wrapper: sandboxed });
  try {
    const pid = await dolphin.emulatorPid();
    // The sandbox is the one meant: its own PID namespace, where the
    // emulator has another PID, its own /dev/shm, the binary at /app/bin.
    const sandbox = sandboxOf(pid);
    assert.deepEqual({ ...sandbox, pidInside: sandbox.pidInside !== pid },
      { ownPids: true, ownUsers: false, ownShm: true, pidInside: true, executable: SANDBOXED_EMULATOR });
    t.diagnostic(`the emulator: PID ${pid} outside, ${sandbox.pidInside} inside; ${findEmulator()} at ${SANDBOXED_EMULATOR}`);

    // The last word read is the counter's.
    const expected = { text, markers: MARKERS.map(([, word]) => word) };
    const seen = (read) => ({ text: read.text, markers: read.words.slice(0, -1) });
    const counterMoves = ({ counter: [before, after] }) => assert.ok(after > before, `the counter moves: ${before}, then ${after}`);
    const core = answer(await withHost((host) => host.run(readThroughQuellor, GAME_CODE,
      PROGRAM_ADDRESS - MIRRORS.cached, dol.length - HEADER_BYTES, offsets, TIMEOUT_MS)));
    assert.deepEqual(seen(core), expected, dolphin.output());
    counterMoves(core);

    const tracked = await withHost(async (host) => ({
      status: answer(await host.run(attachWhenRunning, GAME_CODE, TIMEOUT_MS)),
      ...answer(await host.run(readThroughTracker, PROGRAM_ADDRESS, dol.length - HEADER_BYTES,
        offsets.map((offset) => MIRRORS.cached + offset))),
    }));
    assert.deepEqual(tracked.status, { attached: true, pid, gameCode: GAME_CODE,
      disc: { gameId: GAME_CODE.slice(0, 4), maker: GAME_CODE.slice(4), discNumber: 0, revision: 0 },
      memories: { mem1: true, mem2: false, mem1Bytes: 0x2000000, mem2Bytes: null }, reads: { way: 'mapped' } });
    assert.deepEqual(seen(tracked), expected);
    counterMoves(tracked);

    const run = scanForRisingWord();
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual({ counts: run.counts, found: run.found },
      { counts: [0x2000000 / 4, 1], found: [MIRRORS.cached + COUNTER_OFFSET] }, run.stdout);

    const { exitCode, killed } = await dolphin.stop();
    assert.deepEqual({ exitCode, killed }, { exitCode: 0, killed: false }, 'the normal close, through the sandbox');
  } finally {
    await dolphin.stop();
  }
});

'use strict';
// quellor/tracker against the real emulator (Debian's dolphin-emu): a Wii
// program of ours (support/dol.js) stores known words in both memories, and
// the tracker finds MEM2 and reads them, with fastmem on (the default) and
// off, which map MEM2 differently; a GameCube program has no MEM2.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { testProgram } = require('./support/dol');
const { attachWhenRunning, dolphinSkipReason, startDolphin } = require('./support/dolphin');
const { skipIfEmulatorRunning, withHost } = require('./support/processes');

const skip = dolphinSkipReason() || skipIfEmulatorRunning();

// Guest addresses and the words stored there: MEM1's start and end, MEM2's
// start, middle and very end.
const MARKERS = [[0x80010000, 0x51E11001], [0x81FFFFFC, 0x51E11002], [0x90000000, 0x51E12001],
  [0x92000010, 0x51E12002], [0x93FFFFFC, 0x51E12003]];
const COUNTER_OFFSET = 0x10100;
const ATTACH_TIMEOUT_MS = 15000;

// Runs in the host: each marker through readInto in both mirrors, and all
// of them with the counter in one batch, read twice.
function readMarkers(q, markers, counterAddress) {
  const { tracker } = require('./tracker');
  const word = Buffer.alloc(4);
  const mirrored = (address) => address + 0x40000000;
  const viaReadInto = markers.map(([address]) => [address, mirrored(address)].map((at) => {
    tracker.readInto(at, word);
    return word.readUInt32BE(0);
  }));
  const batch = tracker.createBatch([...markers.map(([address]) => ({ address, byteLength: 4 })),
    { address: counterAddress, byteLength: 4 }]);
  const view = new DataView(batch.bytes.buffer);
  const pause = new Int32Array(new SharedArrayBuffer(4));
  const reads = [0, 1].map((round) => {
    // Time for the program to count on.
    if (round > 0) Atomics.wait(pause, 0, 0, 50);
    const failed = batch.read();
    return { failed, words: Array.from(batch.offsets, (at) => view.getUint32(at)) };
  });
  return { viaReadInto, reads };
}

for (const fastmem of [true, false]) {
  test(`a Wii program's MEM2 is found and read, fastmem ${fastmem ? 'on' : 'off'}`, { skip }, async () => {
    const gameCode = fastmem ? 'QWIF01' : 'QWIN01';
    const dolphin = startDolphin(testProgram({ gameCode, markers: MARKERS, counterOffset: COUNTER_OFFSET, wii: true,
      discNumber: 1, revision: 2 }),
      { settings: [`Dolphin.Core.Fastmem=${fastmem ? 'True' : 'False'}`] });
    try {
      await withHost(async (host) => {
        const status = (await host.run(attachWhenRunning, gameCode, ATTACH_TIMEOUT_MS)).value;
        assert.deepEqual(status, { attached: true, pid: dolphin.pid, gameCode,
          disc: { gameId: gameCode.slice(0, 4), maker: gameCode.slice(4), discNumber: 1, revision: 2 }, memories: { mem1: true, mem2: true, mem1Bytes: 0x2000000, mem2Bytes: 0x4000000 },
          reads: { way: 'mapped' } },
          dolphin.output());
        const { value } = await host.run(readMarkers, MARKERS, 0x80000000 + COUNTER_OFFSET);
        const words = MARKERS.map(([, word]) => word);
        assert.deepEqual(value.viaReadInto, words.map((word) => [word, word]));
        for (const read of value.reads) {
          assert.equal(read.failed, 0);
          assert.deepEqual(read.words.slice(0, -1), words);
        }
        assert.ok(value.reads[1].words.at(-1) !== value.reads[0].words.at(-1), 'the counter moves');
      });
    } finally {
      await dolphin.stop();
    }
  });
}

test('a GameCube program has no MEM2: reads there say so', { skip }, async () => {
  const gameCode = 'QGCN01';
  const dolphin = startDolphin(testProgram({ gameCode, markers: [[0x80010000, 0x51E11001]],
    counterOffset: COUNTER_OFFSET }));
  try {
    await withHost(async (host) => {
      const status = (await host.run(attachWhenRunning, gameCode, ATTACH_TIMEOUT_MS)).value;
      assert.deepEqual(status.memories, { mem1: true, mem2: false, mem1Bytes: 0x2000000, mem2Bytes: null }, dolphin.output());
      const readMem2 = () => require('./tracker').readHex(0x90000000, 4);
      assert.equal((await host.run(readMem2)).value.code, 'ERR_NO_MEM2');
      assert.equal((await host.run((q) => require('./tracker').readHex(0x80010000, 4))).value, '51e11001');
    });
  } finally {
    await dolphin.stop();
  }
});

'use strict';
// Reads while the real emulator (Debian's dolphin-emu) closes: with fastmem
// on (the default), a GameCube program and a Wii program. On close the
// emulator first puts no-access memory over its views, then lets its
// memory object go, then exits: no read may succeed with bytes the program
// didn't hold, zeros least of all, and once reads fail they say so.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');
const { testProgram } = require('./support/dol');
const { dolphinSkipReason, startDolphin } = require('./support/dolphin');
const { root, skipIfEmulatorRunning, startLineProcess } = require('./support/processes');

const skip = dolphinSkipReason() || skipIfEmulatorRunning();
const ATTACH_TIMEOUT_MS = 15000;

// A script that attaches once the program runs, says how reads go, then
// reads the game code through readInto and a batch without pause until
// both have failed for 200 ms, and prints what it met.
function startReader(gameCode) {
  const script = `
    const tracker = require(${JSON.stringify(path.join(root, 'lib', 'tracker.js'))});
    const code = Buffer.from(${JSON.stringify(gameCode)}, 'latin1');
    const pause = new Int32Array(new SharedArrayBuffer(4));
    let status;
    for (const start = Date.now(); Date.now() - start < ${ATTACH_TIMEOUT_MS};) {
      status = tracker.attach();
      if (status.attached && status.gameCode === code.toString('latin1')) break;
      Atomics.wait(pause, 0, 0, 5);
    }
    console.log(JSON.stringify(status.reads ?? status));
    const target = Buffer.alloc(6);
    const batch = tracker.createBatch([{ address: 0x80000000, byteLength: 6 }]);
    const met = { right: 0, wrong: [], errors: {} };
    let failingSince;
    process.stdin.once('data', () => {
      for (;;) {
        let failed = 0;
        try {
          tracker.readInto(0x80000000, target);
          if (target.equals(code)) met.right++; else met.wrong.push('readInto ' + target.toString('hex'));
        } catch (error) {
          met.errors[error.code] = (met.errors[error.code] ?? 0) + 1;
          failed++;
        }
        if (batch.read() === 0) {
          if (code.equals(batch.bytes.subarray(0, 6))) met.right++; else met.wrong.push('batch ' + Buffer.from(batch.bytes.subarray(0, 6)).toString('hex'));
        } else {
          failed++;
        }
        if (failed < 2) failingSince = undefined;
        else if ((failingSince ??= Date.now()) < Date.now() - 200) break;
      }
      met.wrong = met.wrong.slice(0, 10);
      console.log(JSON.stringify(met));
    });`;
  return startLineProcess(process.execPath, ['-e', script]);
}

for (const wii of [false, true]) {
  test(`reads while the emulator closes never succeed with bytes it didn't hold (${wii ? 'Wii' : 'GameCube'})`,
    { skip }, async () => {
      const gameCode = wii ? 'QCLW01' : 'QCLG01';
      const reader = startReader(gameCode);
      const dolphin = startDolphin(testProgram({ gameCode, markers: [], counterOffset: 0x10100, wii }));
      try {
        assert.deepEqual(JSON.parse(await reader.nextLine()), { way: 'mapped' }, dolphin.output());
        reader.child.stdin.write('go\n');
        const closing = dolphin.stop();
        const met = JSON.parse(await reader.nextLine());
        await closing;
        assert.deepEqual(met.wrong, []);
        assert.ok(met.right > 0, JSON.stringify(met));
        assert.ok(Object.keys(met.errors).every((code) => ['ERR_EMULATOR_GONE', 'ERR_GAME_STOPPED'].includes(code)), JSON.stringify(met));
      } finally {
        await dolphin.stop();
        await reader.stop();
      }
    });
}

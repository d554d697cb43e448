'use strict';
// Runs on Windows too, in node.exe under Wine (test/windows/node.test.js).
// An emulator that dies or stops while it is being read.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { setTimeout: sleep } = require('node:timers/promises');
const { COUNTER_OFFSET, READ_ERRORS, startStandin, withHost } = require('./support/processes');
const { readGameCode } = require('./fixtures/scenarios');

// Reads 4 KiB at moving offsets in one tight loop, checking every byte that
// comes back, until well after the first failure or a time limit.
function readLoop(q) {
  const tally = { ok: 0, wrong: 0, errors: {} };
  const started = Date.now();
  let failures = 0;
  for (let i = 0; failures < 2000 && Date.now() - started < 10000; i++) {
    const offset = 0x1000 + ((i * 0x9e3779b1) >>> 0) % 0x1ff0000 & ~3;
    let view;
    try {
      view = new DataView(q.readProcessMemory(offset, 4096));
    } catch (error) {
      const key = `${error.constructor.name}: ${error.message}`;
      tally.errors[key] = (tally.errors[key] || 0) + 1;
      failures++;
      continue;
    }
    let right = view.byteLength === 4096;
    for (let at = 0; right && at < 4096; at += 4) right = view.getUint32(at) === offset + at;
    tally[right ? 'ok' : 'wrong']++;
  }
  return tally;
}

test('killed during a tight read loop: right bytes or Error, never wrong bytes', () =>
  withHost(async (host) => {
    const dying = await startStandin();
    assert.deepEqual(await host.run((q) => q.attach()), { value: false });
    const loop = host.run(readLoop);
    await sleep(300);
    await dying.kill();
    const { value: tally } = await loop;
    assert.equal(tally.wrong, 0);
    assert.ok(tally.ok > 0, JSON.stringify(tally));
    assert.deepEqual(tally.errors, { [`Error: ${READ_ERRORS.exited.message}`]: 2000 });

    const restarted = await startStandin({ gameCode: 'AGAIN1' });
    try {
      assert.deepEqual(await host.run((q) => q.attach(false)), { value: false });
      assert.deepEqual(await host.run(readGameCode), { value: 'AGAIN1' });
    } finally {
      await restarted.stop();
    }
  }));

test('a stopped emulator can still be read', {
  skip: process.platform === 'win32' && 'Windows has no SIGSTOP to stop a process from outside',
}, () =>
  withHost(async (host) => {
    const standin = await startStandin();
    try {
      assert.deepEqual(await host.run((q) => q.attach()), { value: false });
      process.kill(standin.pid, 'SIGSTOP');
      const word = (q, offset) => new DataView(q.readProcessMemory(offset, 4)).getUint32(0);
      const first = await host.run(word, COUNTER_OFFSET);
      await sleep(100);
      assert.deepEqual(await host.run(word, COUNTER_OFFSET), first, 'the counter stands still while it is stopped');
      assert.deepEqual(await host.run(word, 0x8000), { value: 0x8000 });
      process.kill(standin.pid, 'SIGCONT');
      await sleep(100);
      assert.ok((await host.run(word, COUNTER_OFFSET)).value > first.value, 'and moves again once it goes on');
    } finally {
      process.kill(standin.pid, 'SIGCONT');
      await standin.stop();
    }
  }));

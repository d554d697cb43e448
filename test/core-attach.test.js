'use strict';
// Runs on Windows too, in node.exe under Wine (test/windows/node.test.js).
// attach and detach with a stand-in emulator running.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { READ_ERRORS, patternBytes, startStandin, withHost, withStandin } = require('./support/processes');
const { openDescriptors, readGameCode } = require('./fixtures/scenarios');

const codeOf = (host) => host.run(readGameCode);

test('attach() finds the stand-in, again on each call; detach leaves reads working', () =>
  withStandin({}, () => withHost(async (host) => {
    assert.deepEqual(await host.run((q) => q.attach()), { value: false });
    assert.deepEqual(await host.run((q) => q.attach()), { value: false });
    assert.deepEqual(await codeOf(host), { value: 'GQLE01' });
    const others = [
      ['1', (q) => q.attach(1)],
      ["'yes'", (q) => q.attach('yes')],
      ['null', (q) => q.attach(null)],
      ['new Boolean(true)', (q) => q.attach(new Boolean(true))],
      ['false, true', (q) => q.attach(false, true)],
    ];
    for (const [argument, scenario] of others) {
      assert.deepEqual(await host.run(scenario), { value: false }, argument);
    }
    assert.deepEqual(await host.run((q) => q.detach()), { undefined: true });
    assert.deepEqual(await codeOf(host), { value: 'GQLE01' });
  })));

test('attach(true) refuses reads, keeps the handle, and attach(false) ends it', () =>
  withStandin({}, () => withHost(async (host) => {
    assert.deepEqual(await host.run((q) => q.attach()), { value: false });
    assert.deepEqual(await host.run((q) => q.attach(true)), { undefined: true });
    assert.deepEqual(await host.run((q) => q.readProcessMemory(0, 6)),
      { error: 'TypeError', message: 'attaching' });
    assert.deepEqual(await host.run((q) => q.attach()), { undefined: true });
    assert.deepEqual(await host.run((q) => q.attach(false)), { value: false });
    assert.deepEqual(await codeOf(host), { value: 'GQLE01' });
  })));

test('re-attaching closes the earlier handle: open descriptors stay flat', () =>
  withStandin({}, () => withHost(async (host) => {
    assert.deepEqual(await host.run((q) => q.attach()), { value: false });
    const before = (await host.run(openDescriptors)).value;
    assert.deepEqual(await host.run((q) => Array.from({ length: 300 }, () => q.attach()).every((r) => r === false)),
      { value: true });
    assert.equal((await host.run(openDescriptors)).value, before);
  })));

test('once the stand-in exits reads fail; attach(false) finds a new one', () =>
  withHost(async (host) => {
    const first = await startStandin({ gameCode: 'FIRST1' });
    try {
      assert.deepEqual(await host.run((q) => q.attach()), { value: false });
      assert.deepEqual(await codeOf(host), { value: 'FIRST1' });
    } finally {
      await first.stop();
    }
    const exited = { error: 'Error', message: READ_ERRORS.exited.message };
    assert.deepEqual(await host.run((q) => q.readProcessMemory(0, 6)), exited);
    // ReadProcessMemory copies nothing for a size of 0 and asks nothing of
    // the process: the empty read succeeds there.
    assert.deepEqual(await host.run((q) => q.readProcessMemory(0, 0)),
      process.platform === 'win32' ? { buffer: '' } : exited);

    // With none running the search fails, and a plain attach() won't search again.
    assert.deepEqual(await host.run((q) => q.attach()), { value: true });
    const second = await startStandin({ gameCode: 'SECND1' });
    try {
      assert.deepEqual(await host.run((q) => q.attach()), { undefined: true });
      assert.deepEqual(await host.run((q) => q.attach(false)), { value: false });
      assert.deepEqual(await codeOf(host), { value: 'SECND1' });
      assert.deepEqual(await host.run((q) => q.readProcessMemory(0x40, 8)), { buffer: patternBytes(0x40, 8) });
    } finally {
      await second.stop();
    }
  }));

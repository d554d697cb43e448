'use strict';
// Runs on Windows too, in node.exe under Wine (test/windows/node.test.js).
// The attachment with no emulator running.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { READ_ERRORS, skipIfEmulatorRunning, withHost } = require('./support/processes');
const { readMemory } = require('./fixtures/scenarios');

const skip = skipIfEmulatorRunning();
const invalidHandle = { error: 'Error', message: READ_ERRORS.invalidHandle.message };
const attachingError = { error: 'TypeError', message: 'attaching' };
const attach = (q, ...args) => q.attach(...args);

test('before any attach, reads go to the platform and fail', { skip }, () =>
  withHost(async (host) => {
    assert.deepEqual(await host.run(readMemory, 0, 16), invalidHandle);
    assert.deepEqual(await host.run(readMemory, 0, 0), invalidHandle);
    assert.deepEqual(await host.run(readMemory, '16', 4),
      { error: 'TypeError', message: 'address must be a number' });
    assert.deepEqual(await host.run(readMemory, 16),
      { error: 'TypeError', message: 'size must be a number' });
    assert.deepEqual(await host.run(readMemory, 16, -1),
      { error: 'Error', message: READ_ERRORS.invalidArgument.message });
  }));

test('a failed search refuses reads, and only attach(false) searches again', { skip }, () =>
  withHost(async (host) => {
    assert.deepEqual(await host.run(attach), { value: true });
    assert.deepEqual(await host.run(readMemory, 0, 16), attachingError);
    // The refusal comes before any argument check.
    assert.deepEqual(await host.run(readMemory, 'x'), attachingError);
    const others = [
      ['', (q) => q.attach()],
      ['1', (q) => q.attach(1)],
      ["'yes'", (q) => q.attach('yes')],
      ['null', (q) => q.attach(null)],
      ['new Boolean(false)', (q) => q.attach(new Boolean(false))],
      ['undefined, false', (q) => q.attach(undefined, false)],
    ];
    for (const [argument, scenario] of others) {
      assert.deepEqual(await host.run(scenario), { undefined: true }, argument);
    }
    assert.deepEqual(await host.run(attach, true), { undefined: true });
    assert.deepEqual(await host.run(attach, false), { value: true });
    assert.deepEqual(await host.run(attach, false, 1), { value: true });
  }));

test('attach(true) refuses reads without a search; detach changes nothing', { skip }, () =>
  withHost(async (host) => {
    assert.deepEqual(await host.run((q) => q.detach()), { undefined: true });
    assert.deepEqual(await host.run(readMemory, 0, 1), invalidHandle);
    assert.deepEqual(await host.run(attach, true), { undefined: true });
    assert.deepEqual(await host.run(readMemory, 0, 1), attachingError);
    assert.deepEqual(await host.run((q) => q.detach()), { undefined: true });
    assert.deepEqual(await host.run(readMemory, 0, 1), attachingError);
  }));

test('arguments that are not Booleans search like attach()', { skip }, () =>
  withHost(async (host) => {
    assert.deepEqual(await host.run(attach, 'yes'), { value: true });
  }));

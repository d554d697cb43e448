'use strict';
// The attachment with no emulator running.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { skipIfEmulatorRunning, withHost } = require('./helpers');

const skip = skipIfEmulatorRunning();
const invalidHandle = { error: 'Error', message: 'Bad file descriptor' };
const attachingError = { error: 'TypeError', message: 'attaching' };

test('before any attach, reads go to the platform and fail', { skip }, () =>
  withHost(async (host) => {
    assert.deepEqual(await host.eval('q.readProcessMemory(0, 16)'), invalidHandle);
    assert.deepEqual(await host.eval('q.readProcessMemory(0, 0)'), invalidHandle);
    assert.deepEqual(await host.eval("q.readProcessMemory('16', 4)"),
      { error: 'TypeError', message: 'address must be a number' });
    assert.deepEqual(await host.eval('q.readProcessMemory(16)'),
      { error: 'TypeError', message: 'size must be a number' });
    assert.deepEqual(await host.eval('q.readProcessMemory(16, -1)'),
      { error: 'Error', message: 'Invalid argument' });
  }));

test('a failed search refuses reads, and only attach(false) searches again', { skip }, () =>
  withHost(async (host) => {
    assert.deepEqual(await host.eval('q.attach()'), { value: true });
    assert.deepEqual(await host.eval('q.readProcessMemory(0, 16)'), attachingError);
    // The refusal comes before any argument check.
    assert.deepEqual(await host.eval("q.readProcessMemory('x')"), attachingError);
    for (const argument of ['', '1', "'yes'", 'null', 'new Boolean(false)', 'undefined, false']) {
      assert.deepEqual(await host.eval(`q.attach(${argument})`), { undefined: true }, argument);
    }
    assert.deepEqual(await host.eval('q.attach(true)'), { undefined: true });
    assert.deepEqual(await host.eval('q.attach(false)'), { value: true });
    assert.deepEqual(await host.eval('q.attach(false, 1)'), { value: true });
  }));

test('attach(true) refuses reads without a search; detach changes nothing', { skip }, () =>
  withHost(async (host) => {
    assert.deepEqual(await host.eval('q.detach()'), { undefined: true });
    assert.deepEqual(await host.eval('q.readProcessMemory(0, 1)'), invalidHandle);
    assert.deepEqual(await host.eval('q.attach(true)'), { undefined: true });
    assert.deepEqual(await host.eval('q.readProcessMemory(0, 1)'), attachingError);
    assert.deepEqual(await host.eval('q.detach()'), { undefined: true });
    assert.deepEqual(await host.eval('q.readProcessMemory(0, 1)'), attachingError);
  }));

test('arguments that are not Booleans search like attach()', { skip }, () =>
  withHost(async (host) => {
    assert.deepEqual(await host.eval("q.attach('yes')"), { value: true });
  }));

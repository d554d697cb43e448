'use strict';
// Runs on Windows too, in node.exe under Wine (test/windows/node.test.js).
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { withHost } = require('./support/processes');

test('the add-on exports attach, detach and readProcessMemory, in that order', () =>
  withHost(async (host) => {
    assert.deepEqual(await host.run((q) => Object.keys(q)),
      { value: ['attach', 'detach', 'readProcessMemory'] });
    for (const name of ['attach', 'detach', 'readProcessMemory']) {
      assert.deepEqual(await host.run((q, key) => [typeof q[key], q[key].name, q[key].length], name),
        { value: ['function', name, 0] });
    }
    assert.deepEqual(await host.run((q) => q.detach(1, 2)), { undefined: true });
  }));

test('the exports are defined, not set: setters a script put on Object.prototype for their names never run', () =>
  withHost(async (host) => {
    const loaded = await host.run(() => {
      const names = ['attach', 'detach', 'readProcessMemory'];
      const setterCalls = [];
      for (const name of names) {
        Object.defineProperty(Object.prototype, name, { set() { setterCalls.push(name); }, configurable: true });
      }
      // The add-on again, for a new exports object, as a worker's load does.
      const file = Object.keys(require.cache).find((key) => key.endsWith('.node'));
      const addon = { exports: {} };
      try {
        process.dlopen(addon, file);
      } finally {
        for (const name of names) delete Object.prototype[name];
      }
      return {
        setterCalls,
        keys: Object.keys(addon.exports),
        functions: names.map((name) => [typeof addon.exports[name], addon.exports[name]?.name, addon.exports[name]?.length]),
      };
    });
    assert.deepEqual(loaded, {
      value: {
        setterCalls: [],
        keys: ['attach', 'detach', 'readProcessMemory'],
        functions: [['function', 'attach', 0], ['function', 'detach', 0], ['function', 'readProcessMemory', 0]],
      },
    });
  }));

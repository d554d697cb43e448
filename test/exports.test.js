'use strict';
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { withHost } = require('../tools/processes');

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

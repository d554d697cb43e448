'use strict';
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { withHost } = require('./helpers');

test('the add-on exports attach, detach and readProcessMemory, in that order', () =>
  withHost(async (host) => {
    assert.deepEqual(await host.eval('Object.keys(q)'),
      { value: ['attach', 'detach', 'readProcessMemory'] });
    for (const name of ['attach', 'detach', 'readProcessMemory']) {
      assert.deepEqual(await host.eval(`[typeof q.${name}, q.${name}.name, q.${name}.length]`),
        { value: ['function', name, 0] });
    }
    assert.deepEqual(await host.eval('q.detach(1, 2)'), { undefined: true });
  }));

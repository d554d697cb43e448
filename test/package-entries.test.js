'use strict';
// The package's entries as users meet them: require and import.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');
const { root, run } = require('../tools/package');

test("require('quellor') gives the add-on's three functions, in order", () => {
  const loaded = run(process.execPath, ['-p', `Object.keys(require(${JSON.stringify(root)})).join()`]);
  assert.equal(loaded.stdout.trim(), 'attach,detach,readProcessMemory');
});

test('import gives the same three functions, as named exports and as the default export', () => {
  const importer = `
    import quellor, * as namespace from 'quellor';
    import { attach, detach, readProcessMemory } from ${JSON.stringify(path.join(root, 'index.mjs'))};
    import { createRequire } from 'node:module';
    const required = createRequire(import.meta.url)('quellor');
    console.log(JSON.stringify({
      named: Object.keys(namespace),
      same: quellor === required && attach === required.attach && detach === required.detach
        && readProcessMemory === required.readProcessMemory && namespace.attach === attach,
    }));`;
  const imported = run(process.execPath, ['--input-type=module', '-e', importer], { cwd: root });
  assert.deepEqual(JSON.parse(imported.stdout), { named: ['attach', 'default', 'detach', 'readProcessMemory'], same: true });
});

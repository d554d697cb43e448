'use strict';
// The package's entries as users meet them: require and import.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { root, run, scratchFolder, userProject } = require('./support/package');

// Every entry of the package, and the file that `require` takes for it.
const ENTRIES = [
  ['quellor', 'index.js'],
  ['quellor/guest', 'lib/guest.js'],
  ['quellor/tracker', 'lib/tracker.js'],
  ['quellor/scan', 'lib/scan.js'],
  ['quellor/serve', 'lib/serve.js'],
];

const scratch = scratchFolder();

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

test('each entry gives import the module that require gives, every export of it named', () => {
  const { exports } = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const listed = Object.entries(exports).filter(([, target]) => typeof target === 'object')
    .map(([subpath, target]) => [path.posix.join('quellor', subpath), path.posix.normalize(target.require)]);
  assert.deepEqual(listed, ENTRIES, "package.json's exports are the entries tested here");

  const dir = userProject(path.join(scratch, 'entries'), { name: 'user', private: true, type: 'module' });
  const importer = `
    import { createRequire } from 'node:module';
    import path from 'node:path';
    const require = createRequire(import.meta.url);
    const entries = [];
    for (const [name, file] of ${JSON.stringify(ENTRIES)}) {
      const required = require(name);
      const namespace = await import(name);
      const exported = Object.keys(required).sort();
      entries.push({ name, exported, named: Object.keys(namespace).filter((key) => key !== 'default'),
        fromFile: required === require(path.join(${JSON.stringify(root)}, file)), isDefault: namespace.default === required,
        unlike: exported.filter((key) => namespace[key] !== required[key]) });
    }
    console.log(JSON.stringify(entries));`;
  const entries = JSON.parse(run(process.execPath, ['--input-type=module', '-e', importer], { cwd: dir }).stdout);
  assert.deepEqual(entries.map(({ name }) => name), ENTRIES.map(([name]) => name));
  for (const { name, exported, named, fromFile, isDefault, unlike } of entries) {
    assert.ok(exported.length > 0, name);
    assert.deepEqual({ named, fromFile, isDefault, unlike }, { named: exported, fromFile: true, isDefault: true, unlike: [] }, name);
  }
});

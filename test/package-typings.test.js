'use strict';
// The typings, as a TypeScript project compiles against them.
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { scratchFolder, userProject } = require('./support/package');
const { NODENEXT, skipTypes, typecheck } = require('./support/typescript');

const scratch = scratchFolder();

test('the typings accept the real contract and refuse what it refuses, required and imported', { skip: skipTypes }, () => {
  const types = path.join(__dirname, 'types');
  typecheck([path.join(types, 'usage.ts')], { options: ['--skipLibCheck'] });
  typecheck([path.join(types, 'usage.mts'), path.join(types, 'usage.cts')], { options: ['--skipLibCheck', ...NODENEXT] });
});

test('the typings of quellor/guest serve CommonJS and ES module projects (nodenext)', { skip: skipTypes }, () => {
  for (const [name, type] of [['guest-require.ts', 'commonjs'], ['guest-import.ts', 'module']]) {
    const dir = userProject(path.join(scratch, `guest-${type}`), { name: 'user', private: true, type });
    fs.copyFileSync(path.join(__dirname, 'types', name), path.join(dir, name));
    typecheck([path.join(dir, name)], { cwd: dir, options: [...NODENEXT, '--target', 'es2022'] });
  }
});

for (const entry of ['tracker', 'serve']) {
  test(`the typings of quellor/${entry} serve CommonJS and ES module projects (nodenext)`, { skip: skipTypes }, () => {
    for (const type of ['commonjs', 'module']) {
      const dir = userProject(path.join(scratch, `${entry}-${type}`), { name: 'user', private: true, type });
      fs.copyFileSync(path.join(__dirname, 'types', `${entry}.ts`), path.join(dir, `${entry}.ts`));
      typecheck([path.join(dir, `${entry}.ts`)], { cwd: dir, options: [...NODENEXT, '--target', 'es2022'] });
    }
  });
}

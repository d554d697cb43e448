'use strict';
// The typings, as a TypeScript project compiles against them.
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { root, run } = require('../tools/package');

const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
const skipTypes = !fs.existsSync(tsc) && !process.env.CI && 'TypeScript is not installed: run npm install';

test('the typings accept the real contract and refuse what it refuses, required and imported', { skip: skipTypes }, () => {
  const types = path.join(__dirname, 'types');
  run(process.execPath, [tsc, '--noEmit', '--strict', '--skipLibCheck', path.join(types, 'usage.ts')], { cwd: root });
  run(process.execPath, [tsc, '--noEmit', '--strict', '--skipLibCheck', '--module', 'nodenext', '--moduleResolution', 'nodenext',
    path.join(types, 'usage.mts'), path.join(types, 'usage.cts')], { cwd: root });
});

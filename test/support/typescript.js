'use strict';
// TypeScript over the typings' usage files, as a user's project compiles
// them: strict, emitting nothing, with the TypeScript of the dev
// dependencies.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const tsc = path.resolve(__dirname, '..', '..', 'node_modules', 'typescript', 'bin', 'tsc');
// Without TypeScript the typings' tests skip, except under CI, where they
// fail.
const skipTypes = !fs.existsSync(tsc) && !process.env.CI && 'TypeScript is not installed: run npm install';

// Node.js's own module rules: each file is CommonJS or an ES module as its
// extension and its package.json say.
const NODENEXT = ['--module', 'nodenext', '--moduleResolution', 'nodenext'];

// Fails with tsc's messages unless `files` (paths) compile, in `cwd` and
// with the further `options`.
function typecheck(files, { cwd = path.resolve(__dirname, '..', '..'), options = [] } = {}) {
  assert.ok(fs.existsSync(tsc), `TypeScript is not installed (${tsc}): run npm ci`);
  const result = spawnSync(process.execPath, [tsc, '--noEmit', '--strict', ...options, ...files], { cwd, encoding: 'utf8' });
  assert.equal(result.status, 0, `${files.map((file) => path.basename(file)).join(', ')}: ${result.stdout}${result.stderr}`);
}

module.exports = { NODENEXT, skipTypes, typecheck };

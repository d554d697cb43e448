'use strict';
// The JavaScript meets its lint (eslint.config.js), as `npm run lint` checks.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { test } = require('node:test');

const root = path.resolve(__dirname, '..');
let eslint;
try {
  eslint = path.join(path.dirname(require.resolve('eslint/package.json', { paths: [root] })), 'bin', 'eslint.js');
} catch {
  eslint = null;
}
const skip = !eslint && (process.env.CI ? false : 'ESLint is not installed: npm install');

test('the JavaScript passes the lint', { skip }, () => {
  assert.ok(eslint, 'CI needs ESLint: npm ci');
  const result = spawnSync(process.execPath, [eslint, '.'], { cwd: root, encoding: 'utf8' });
  assert.equal(result.status, 0, `${result.stdout}${result.stderr}`);
});

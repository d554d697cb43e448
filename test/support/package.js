'use strict';
// What the package's tests share: a scratch folder removed when the file's
// tests end, a user's project with the package installed, a run that must
// succeed, and this node's headers.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after } = require('node:test');
const { root } = require('./processes');

// A fresh folder for one test file, removed after its tests.
function scratchFolder() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-package-'));
  after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A project at `dir` with this package installed (linked) and `packageJson`
// as its own, as a user's has.
function userProject(dir, packageJson) {
  fs.mkdirSync(path.join(dir, 'node_modules'), { recursive: true });
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'quellor'), 'dir');
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify(packageJson));
  return dir;
}

const headers = path.join(path.dirname(process.execPath), '..', 'include', 'node');
const skipHeaders = !fs.existsSync(path.join(headers, 'node.h')) && 'no Node.js headers beside this node';

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', ...options });
  assert.equal(result.status, 0, `${command} ${args.join(' ')}\n${result.stdout}${result.stderr}`);
  return result;
}

module.exports = { headers, root, run, scratchFolder, skipHeaders, userProject };

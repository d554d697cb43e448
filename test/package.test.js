'use strict';
// The package as users meet it: require('quellor'), its errors, its typings.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, test } = require('node:test');
const { root } = require('../tools/processes');

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-package-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// Loads a copy of the loader whose add-on file is whatever `addon` makes it.
function loadWith(name, addon) {
  const dir = path.join(scratch, name);
  fs.mkdirSync(path.join(dir, 'build', 'Release'), { recursive: true });
  fs.copyFileSync(path.join(root, 'index.js'), path.join(dir, 'index.js'));
  addon?.(path.join(dir, 'build', 'Release', 'quellor.node'));
  const run = spawnSync(process.execPath, ['-e', `
    try { console.log(JSON.stringify(Object.keys(require(${JSON.stringify(dir)})))); }
    catch (e) { console.log(JSON.stringify({ name: e.constructor.name, message: e.message })); }`], { encoding: 'utf8' });
  return JSON.parse(run.stdout);
}

test("require('quellor') gives the add-on's three functions, in order", () => {
  const run = spawnSync(process.execPath, ['-e', `console.log(Object.keys(require(${JSON.stringify(root)})).join())`],
    { encoding: 'utf8' });
  assert.equal(run.stdout.trim(), 'attach,detach,readProcessMemory');
});

test('when the add-on cannot load, the loader says where, why and how to fix it', () => {
  const abi = process.versions.modules;
  const otherAbi = path.join(scratch, 'other_abi.cc');
  fs.writeFileSync(otherAbi, `#include <node.h>
    static void init(v8::Local<v8::Object>, v8::Local<v8::Value>, void*) {}
    static node::node_module record = {108, 0, nullptr, __FILE__, init, nullptr, "quellor", nullptr, nullptr};
    __attribute__((constructor)) static void registerRecord() { node_module_register(&record); }`);
  const cases = [
    { name: 'missing', addon: null, why: /it is not built/ },
    { name: 'abi', addon: (file) => {
      const built = spawnSync('g++', ['-shared', '-fPIC', `-I${path.join(path.dirname(process.execPath), '..', 'include', 'node')}`,
        otherAbi, '-o', file], { encoding: 'utf8' });
      assert.equal(built.status, 0, built.stderr);
    }, why: new RegExp(`built for Node ABI 108, and this runtime is ABI ${abi}`) },
    { name: 'platform', addon: (file) => fs.writeFileSync(file, Buffer.concat([Buffer.from('MZ'), Buffer.alloc(510)])),
      why: /built for another platform or architecture \(this is linux-x64\)/ },
  ];
  for (const { name, addon, why } of cases) {
    const error = loadWith(name, addon);
    assert.equal(error.name, 'Error', name);
    assert.match(error.message, why, name);
    assert.ok(error.message.includes(path.join(scratch, name, 'build', 'Release', 'quellor.node')), error.message);
    assert.match(error.message, /npm rebuild quellor.*electron\/rebuild/, name);
  }
});

const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
const skipTypes = !fs.existsSync(tsc) && !process.env.CI && 'TypeScript is not installed: run npm install';

test('the typings accept the real contract and refuse what it refuses', { skip: skipTypes }, () => {
  const run = spawnSync(process.execPath, [tsc, '--noEmit', '--strict', '--skipLibCheck',
    path.join(__dirname, 'types', 'usage.ts')], { encoding: 'utf8', cwd: root });
  assert.equal(run.status, 0, run.stdout + run.stderr);
});

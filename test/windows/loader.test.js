'use strict';
// The loader (index.js) in Windows Node.js under Wine: what it says of a
// DLL cut short, which Windows refuses as no valid image, and of one that
// registers no add-on, where it can't tell whether another thread loaded
// the file first.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const windows = require('./toolchain');

const skip = windows.skipReason();
// The loader is checked in one line's node.exe: the oldest of 24 and later.
const NODE_VERSION = windows.nodeLines().find((version) => windows.major(version) >= 24);

let prefix;
let host;
let dll;
before(() => {
  if (skip) return;
  const fetched = spawnSync('bash', [path.join(windows.root, 'tools', 'fetch-node.sh'), 'win', NODE_VERSION],
    { encoding: 'utf8' });
  assert.equal(fetched.status, 0, fetched.stderr);
  const dir = path.join(windows.out, 'loader');
  fs.mkdirSync(dir, { recursive: true });
  host = windows.patchedNodeExe(path.join(fetched.stdout.trim(), 'bin', 'node.exe'), dir);
  // A whole x64 DLL that is no add-on.
  const source = path.join(dir, 'no_addon.c');
  fs.writeFileSync(source, 'int quellor_nothing(void) { return 0; }\n');
  dll = path.join(dir, 'no_addon.dll');
  const built = spawnSync('x86_64-w64-mingw32-gcc', ['-shared', source, '-o', dll], { encoding: 'utf8' });
  assert.equal(built.status, 0, built.stderr);
  prefix = windows.createPrefix();
});
after(() => prefix?.close());

// The message of the Error that a copy of the loader throws when its add-on
// file holds these bytes, loaded in the main thread or in a worker.
function loadMessage(name, bytes, { inWorker = false } = {}) {
  const dir = path.join(windows.out, 'loader', name);
  const addon = path.join(dir, 'build', 'Release', 'quellor.node');
  fs.mkdirSync(path.dirname(addon), { recursive: true });
  fs.copyFileSync(path.join(windows.root, 'index.js'), path.join(dir, 'index.js'));
  fs.cpSync(path.join(windows.root, 'lib', 'loader.js'), path.join(dir, 'lib', 'loader.js'));
  fs.writeFileSync(addon, bytes);
  const load = `try { require(${JSON.stringify(windows.toWindows(dir))}); console.log('loaded'); }
    catch (e) { console.log(e.message); }`;
  const script = inWorker ? `new (require('node:worker_threads').Worker)(${JSON.stringify(load)}, { eval: true });` : load;
  const run = windows.runUnderWine(prefix, [host, '-e', script], { name: `loader-${name}`, timeoutMs: 60000 });
  assert.equal(run.status, 0, `${name}: ${run.stdout}${run.stderr}`);
  const message = run.stdout.trim();
  assert.ok(message.startsWith(`quellor: cannot load ${windows.toWindows(addon)}: `), message);
  return message;
}

test('a DLL cut short is named damaged from its section table; a whole one is left to the system\'s loader', { skip }, () => {
  const whole = fs.readFileSync(dll);
  assert.match(loadMessage('cut', whole.subarray(0, whole.length >> 1)),
    /it is not a loadable add-on, damaged or left incomplete \(the file is \d+ bytes, and its headers need \d+\)\. Fix: build it again/);
  assert.match(loadMessage('whole', whole),
    /the file registered no Node\.js add-on when it was loaded \(it is not a build of this add-on\)/);
});

test('a file that registers nothing in a worker is not called an older quellor: both causes are named', { skip }, () => {
  const message = loadMessage('worker', fs.readFileSync(dll), { inWorker: true });
  assert.match(message, /the file registered no Node\.js add-on in this thread: it is not a build of this add-on, or one of an older quellor/);
  assert.doesNotMatch(message, /this build registers once per process \(it is not context-aware/);
});

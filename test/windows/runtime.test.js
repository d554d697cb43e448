'use strict';
// The add-ons' runtime (src/platform/addon_runtime_win.cc) under Wine, linked into a
// check program as into an add-on: its locks under contention, the mutex
// kinds it refuses, and operator new's forms.
const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');
const { after, before, test } = require('node:test');
const windowsBuild = require('../../windows/build');
const windows = require('./toolchain');

const skip = windows.skipReason();

let prefix;
before(() => {
  if (skip) return;
  prefix = windows.createPrefix();
});
after(() => prefix?.close());

function buildRuntimeChecks() {
  const dir = path.join(windows.out, 'runtime');
  fs.mkdirSync(dir, { recursive: true });
  const object = path.join(dir, 'runtime_checks.o');
  windowsBuild.run('clang-16', [...windowsBuild.clangFlags(), '-DWIN32_LEAN_AND_MEAN', '-D_WIN32_WINNT=0x0A00',
    '-c', path.join(__dirname, 'runtime_checks.cc'), '-o', object]);
  const program = path.join(dir, 'runtime_checks.exe');
  windowsBuild.run('lld-link-16', ['/nologo', '/WX', '/subsystem:console', '/entry:checksMain', '/nodefaultlib',
    `/out:${program}`, object, windowsBuild.buildRuntime(dir),
    // The runtime's delay-load hook needs the helper; the program imports
    // nothing delay-loaded.
    '/alternatename:__image_base__=__ImageBase', ...windowsBuild.systemLibraries()]);
  return program;
}

test('the runtime\'s locks exclude under contention, refuse other mutex kinds, and new gives what each form promises', { skip }, () => {
  const result = windows.runUnderWine(prefix, [buildRuntimeChecks()], { name: 'runtime_checks', timeoutMs: 120000 });
  const output = `${result.stdout}${result.stderr}`;
  assert.ok(!result.timedOut, `the checks hung; the watchdog ended them\n${output}`);
  assert.match(result.stdout, /^\d+ passed, 0 failed$/m, output);
  assert.equal(result.status, 0, output);
});

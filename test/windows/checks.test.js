'use strict';
// The Windows search and read, cross-compiled with mingw-w64 and run under
// Wine against the Windows build of the stand-in.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const windows = require('./toolchain');

const skip = windows.skipReason();

let prefix;
before(() => {
  if (skip) return;
  prefix = windows.createPrefix();
});
after(() => prefix?.close());

test('the Windows search and read against the stand-in, under Wine', { skip }, (t) => {
  const standin = windows.buildStandin();
  const checks = windows.buildChecks();

  // Longer than the 255 bytes of the first path buffer, within Windows's
  // MAX_PATH of 260, beyond which CreateProcess won't start a program.
  const base = path.join(windows.out, 'long', 'Dolphin.exe');
  const filler = 'd'.repeat(258 - windows.toWindows(base).length - 1);
  const longStandin = path.join(windows.out, 'long', filler, 'Dolphin.exe');
  fs.mkdirSync(path.dirname(longStandin), { recursive: true });
  fs.copyFileSync(standin, longStandin);

  const result = windows.runUnderWine(prefix, [checks, windows.toWindows(standin), windows.toWindows(longStandin)],
    { name: 'windows_checks', timeoutMs: 300000 });
  const output = `${result.stdout}${result.stderr}`;
  assert.ok(!result.timedOut, `the checks hung; the watchdog ended them\n${output}`);
  assert.match(result.stdout, /^\d+ passed, 0 failed$/m, output);
  assert.equal(result.status, 0, output);
  t.diagnostic(`${result.stdout.match(/^started .*$/m)?.[0]}; all checks: ${result.seconds} s`);
});

'use strict';
// The add-on itself in Windows Node.js: built for each tested Node line
// (scripts/node-lines) against that node.exe (toolchain.js), its imports
// checked against the node.exe's exports, and on the lines that start under
// Wine the Linux test files that say "// Runs on Windows too" run in
// node.exe there, against the Windows stand-in, each scenario in a fresh
// node.exe host as on Linux.
const assert = require('node:assert/strict');
const { after, before, test } = require('node:test');
const windows = require('./toolchain');

const skip = windows.skipReason();

// On lines before Node 24 (no ArrayBuffer::MaybeNew) only the imports are
// checked: the suite has not been brought up in their node.exe under Wine.
const LINES = windows.nodeLines();
const IMPORTS_CHECKED = LINES.filter((version) => windows.major(version) < 24);
const SUITE_RUN = LINES.filter((version) => windows.major(version) >= 24);

const SUITE = windows.windowsSuites();

let prefix;
before(() => {
  if (skip) return;
  prefix = windows.createPrefix();
});
after(() => prefix?.close());

for (const version of IMPORTS_CHECKED) {
  test(`Node ${version}: every name the Windows add-on imports from node.exe, node.exe exports`, { skip }, (t) => {
    const { addon, nodeExe } = windows.buildAddon(version);
    assert.deepEqual(windows.unresolvedImports(addon, nodeExe), []);
    t.diagnostic('the run itself is the MSVC build\'s to prove on this line');
  });
}

for (const version of SUITE_RUN) {
  test(`Node ${version}: the tests that apply to Windows pass in node.exe under Wine`, { skip }, (t) => {
    assert.ok(SUITE.length > 0, 'no test file says "// Runs on Windows too"');
    const built = Date.now();
    const { addon, nodeExe, dir } = windows.buildAddon(version);
    assert.deepEqual(windows.unresolvedImports(addon, nodeExe), []);
    const host = windows.patchedNodeExe(nodeExe, dir);
    windows.buildStandin();
    windows.buildChecks();
    t.diagnostic(`build: ${(Date.now() - built) / 1000} s`);

    const start = windows.runUnderWine(prefix, [host, '-e', 'process.stdout.write(process.version)'],
      { name: `node-${version}-start`, timeoutMs: 60000 });
    assert.equal(start.stdout, `v${version}`, start.stderr);
    t.diagnostic(`node.exe start: ${start.seconds} s`);

    const suite = windows.runUnderWine(prefix,
      [host, '--test', '--test-concurrency=1', '--test-reporter=tap', ...SUITE.map(windows.toWindows)],
      { name: `node-${version}-suite`, timeoutMs: 600000, env: { QUELLOR_ADDON: windows.toWindows(addon) } });
    const output = `${suite.stdout}${suite.stderr}\n(in ${suite.stdoutPath} and ${suite.stderrPath})`;
    assert.ok(!suite.timedOut, `node.exe hung; the watchdog ended it\n${output}`);
    assert.equal(suite.status, 0, output);
    assert.match(suite.stdout, /^# fail 0$/m, output);
    assert.doesNotMatch(suite.stdout, /^# pass 0$/m, output);
    t.diagnostic(`suite: ${SUITE.length} files in ${suite.seconds} s, ${/^# pass (\d+)$/m.exec(suite.stdout)?.[1]} passed, `
      + `${/^# skipped (\d+)$/m.exec(suite.stdout)?.[1]} skipped`);
  });
}

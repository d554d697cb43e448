'use strict';
// The add-ons themselves in Windows Node.js: built for each tested Node line
// (tools/node-lines) against that node.exe (windows/build.js), their
// imports checked against what every Windows 10 and that node.exe have, and
// the Linux test files that say "// Runs on Windows too" run in node.exe
// under Wine, against the Windows stand-in, each scenario in a fresh
// node.exe host as on Linux: all of them on the first line, and on the
// others those that depend on the line (marked wine in test/line-tests).
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const windows = require('./toolchain');

const skip = windows.skipReason();

const LINES = windows.nodeLines();
const SUITE = windows.windowsSuites();
const LINE_SUITE = windows.lineTests('wine');
// The files a line's node.exe runs.
const suiteOf = (version) => (version === LINES[0] ? SUITE : SUITE.filter((file) => LINE_SUITE.includes(file)));

// The DLLs every Windows 10 has, apart from node.exe: kernel32 and the
// system's own libraries beside it, the API set of WaitOnAddress, and the
// Universal C Runtime's API sets. Not the MSVC runtime (vcruntime140.dll,
// msvcp140.dll), which is installed with programs, nor mingw-w64's.
const SYSTEM_DLLS = ['kernel32.dll', 'ntdll.dll', 'psapi.dll', 'advapi32.dll', 'api-ms-win-core-synch-l1-2-0.dll'];
const isSystemDll = (dll) => SYSTEM_DLLS.includes(dll) || /^api-ms-win-crt-[a-z]+-l1-1-0\.dll$/.test(dll);

let prefix;
before(() => {
  if (skip) return;
  prefix = windows.createPrefix();
});
after(() => prefix?.close());

for (const version of LINES) {
  test(`Node ${version}: the Windows add-ons import only node.exe's exports, without standard-library types, and system DLLs`, { skip }, () => {
    const { addons, nodeExe } = windows.buildAddon(version);
    assert.ok(Object.keys(addons).includes('quellor'), Object.keys(addons).join(', '));
    for (const [target, addon] of Object.entries(addons)) {
      const imports = windows.importsOf(addon);
      assert.deepEqual([...imports.keys()].filter((dll) => dll !== 'node.exe' && !isSystemDll(dll)), [],
        `${target}: DLLs a Windows 10 may not have`);
      assert.deepEqual(windows.unresolvedImports(addon, nodeExe), [], `${target}: names node.exe doesn't export`);
      // MSVC's names spell namespace std as "@std@@": such a type's layout is
      // that of mingw-w64's libstdc++ on one side and MSVC's on the other.
      assert.deepEqual(imports.get('node.exe').filter((name) => name.includes('@std@@')), [],
        `${target}: names from node.exe with a standard-library type`);
    }
  });
}

test('the files that run under Wine on every line say "// Runs on Windows too"', () => {
  assert.deepEqual(LINE_SUITE.filter((file) => !SUITE.includes(file)).map((file) => path.basename(file)), []);
});

for (const version of LINES) {
  const which = version === LINES[0] ? 'the tests that apply to Windows' : 'the tests of the line that apply to Windows';
  test(`Node ${version}: ${which} pass in node.exe under Wine`, { skip }, (t) => {
    const files = suiteOf(version);
    assert.ok(files.length > 0, 'no test file says "// Runs on Windows too"');
    const built = Date.now();
    const { addon, nodeExe, dir } = windows.buildAddon(version);
    const host = windows.major(version) >= 24 ? windows.patchedNodeExe(nodeExe, dir) : nodeExe;
    windows.buildStandin();
    windows.buildChecks();
    t.diagnostic(`build: ${(Date.now() - built) / 1000} s`);

    const start = windows.runUnderWine(prefix, [host, '-e', 'process.stdout.write(process.version)'],
      { name: `node-${version}-start`, timeoutMs: 60000 });
    assert.equal(start.stdout, `v${version}`, start.stderr);
    t.diagnostic(`node.exe start: ${start.seconds} s`);

    // Under another name, in a folder without a node.exe, as an embedder's
    // executable: the add-on's node.exe imports bind to the host all the same.
    const renamed = path.join(dir, 'renamed', 'host.exe');
    fs.mkdirSync(path.dirname(renamed), { recursive: true });
    fs.copyFileSync(host, renamed);
    const load = windows.runUnderWine(prefix, [renamed, '-e',
      `const q = require(${JSON.stringify(windows.toWindows(addon))}); process.stdout.write(Object.keys(q).join())`],
    { name: `node-${version}-renamed`, timeoutMs: 60000 });
    assert.equal(load.stdout, 'attach,detach,readProcessMemory', `exit ${load.status}\n${load.stderr}`);

    // Every node.exe of the run, the hosts and the ones the files start,
    // loads the add-ons of this line's build (test/fixtures/addons.js).
    const preload = windows.toWindows(path.join(windows.root, 'test', 'fixtures', 'addons.js'));
    const suite = windows.runUnderWine(prefix,
      [host, '--test', '--test-concurrency=1', '--test-reporter=tap', ...files.map(windows.toWindows)],
      { name: `node-${version}-suite`, timeoutMs: 1200000, env: {
        QUELLOR_TEST_ADDONS: windows.toWindows(path.dirname(addon)),
        NODE_OPTIONS: `--require ${preload}`,
      } });
    const output = `${suite.stdout}${suite.stderr}\n(in ${suite.stdoutPath} and ${suite.stderrPath})`;
    assert.ok(!suite.timedOut, `node.exe hung; the watchdog ended it\n${output}`);
    assert.equal(suite.status, 0, output);
    assert.match(suite.stdout, /^# fail 0$/m, output);
    assert.doesNotMatch(suite.stdout, /^# pass 0$/m, output);
    t.diagnostic(`suite: ${files.length} files in ${suite.seconds} s, ${/^# pass (\d+)$/m.exec(suite.stdout)?.[1]} passed, `
      + `${/^# skipped (\d+)$/m.exec(suite.stdout)?.[1]} skipped`);
  });
}

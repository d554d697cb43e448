'use strict';
// Runs on Windows too, in node.exe under Wine (test/windows/node.test.js).
// The process search: which process is taken, among real processes.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, test } = require('node:test');
const {
  childrenOf, exited, processIds, standinPath, startIdleProcesses, startStandin, track, waitFor, withHost, withStandin,
} = require('./support/processes');

// The Windows search (the order of the list, paths that can't be read, long
// paths, more than 1024 processes) is checked under Wine by
// test/windows/windows_checks.cc; these tests read /proc.
const skip = process.platform === 'win32' && 'these read /proc; test/windows/windows_checks.cc covers the Windows search';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-search-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// A copy of the stand-in under another path (/proc/PID/exe sees through links).
function standinAt(...parts) {
  const executable = path.join(scratch, ...parts);
  fs.mkdirSync(path.dirname(executable), { recursive: true });
  fs.copyFileSync(standinPath, executable);
  fs.chmodSync(executable, 0o755);
  return executable;
}

const attachAndReadCode = async (host) => [
  await host.run((q) => q.attach()),
  await host.run((q) => {
    try { return Buffer.from(q.readProcessMemory(0, 6)).toString('latin1'); } catch (e) { return e.message; }
  }),
];

test('of two emulators, the one listed first is taken', { skip }, async () => {
  const first = await startStandin({ gameCode: 'FIRST1' });
  const second = await startStandin({ gameCode: 'SECND1' });
  try {
    // /proc lists processes in PID order.
    const expected = first.pid < second.pid ? 'FIRST1' : 'SECND1';
    await withHost(async (host) => {
      assert.deepEqual(await attachAndReadCode(host), [{ value: false }, { value: expected }]);
    });
  } finally {
    await first.stop();
    await second.stop();
  }
});

test('which paths match', { skip }, async () => {
  const longPath = ['long', ...Array(30).fill('directory'), 'Dolphin.exe'];
  assert.ok(path.join(scratch, ...longPath).length > 255);
  const cases = [
    { parts: longPath, found: true, why: 'a path longer than 255 bytes' },
    { parts: ['Dolphin.exe', 'bin', 'emulator'], found: true, why: '"Dolphin.exe" as a directory name' },
    { parts: ['games', 'dolphin-emu'], found: true, why: 'the native build' },
    { parts: ['app', 'bin', 'dolphin-emu-nogui'], found: true, why: 'the native build without a window' },
    { parts: ['lower', 'dolphin.exe'], found: false, why: 'lower case' },
    { parts: ['dolphin-emu', 'emulator'], found: false, why: 'the native name as a directory' },
  ];
  for (const { parts, found, why } of cases) {
    const executable = standinAt(...parts);
    await withStandin({ executable }, () => withHost(async (host) => {
      assert.deepEqual(await attachAndReadCode(host),
        found ? [{ value: false }, { value: 'GQLE01' }] : [{ value: true }, { value: 'attaching' }], why);
    }));
  }
});

// A shell that leaves its first child unreaped: a zombie, until the shell dies.
async function withZombie(body) {
  const parent = track(spawn('sh', ['-c', 'sleep 0 & exec sleep 60'], { detached: true, stdio: 'ignore' }));
  try {
    await waitFor(() => childrenOf(parent.pid).some(
      (child) => fs.readFileSync(`/proc/${child}/stat`, 'utf8').split(') ')[1][0] === 'Z'));
    return await body();
  } finally {
    process.kill(-parent.pid, 'SIGKILL');
    await exited(parent);
  }
}

test('a zombie listed before the emulator does not hide it', { skip }, () =>
  withZombie(() => withStandin({}, () => withHost(async (host) => {
    assert.deepEqual(await attachAndReadCode(host), [{ value: false }, { value: 'GQLE01' }]);
  }))));

// PIDs wrap (pid_max may be 32768), so a batch of idle processes started
// across the wrap lies partly above the stand-in. A second batch then lies
// wholly below the next stand-in, as PIDs climb again from the bottom.
async function withStandinListedAfter(minimumListedBefore, body) {
  const batches = [];
  try {
    for (let attempt = 1; ; attempt++) {
      batches.push(await startIdleProcesses(minimumListedBefore + 100));
      const listedBefore = await withStandin({}, async (standin) => {
        const count = processIds().filter((pid) => pid < standin.pid).length;
        if (count > minimumListedBefore) await body(standin);
        return count;
      });
      if (listedBefore > minimumListedBefore) return;
      assert.ok(attempt < 3, `${listedBefore} processes listed before it`);
    }
  } finally {
    for (const batch of batches) await batch.stop();
  }
}

test('an emulator listed after more than 1024 processes is found', { skip }, () =>
  withStandinListedAfter(1024, () => withHost(async (host) => {
    assert.deepEqual(await attachAndReadCode(host), [{ value: false }, { value: 'GQLE01' }]);
  })));

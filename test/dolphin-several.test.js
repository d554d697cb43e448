'use strict';
// Several real emulators at once (Debian's dolphin-emu): quellor info lists
// them all, --pid and --game pick each; one under another name is known by
// the memory object it holds, and require('quellor')'s reasons say what
// only quellor/tracker can read.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { test } = require('node:test');
const { testProgram } = require('./support/dol');
const { dolphinSkipReason, findEmulator, startDolphin } = require('./support/dolphin');
const { root, skipIfEmulatorRunning, startHost, waitFor } = require('./support/processes');

const skip = dolphinSkipReason() || skipIfEmulatorRunning();

const MARKER_OFFSET = 0x10000;
const COUNTER_OFFSET = 0x10300;
const TIMEOUT_MS = 15000;

const quellor = (...args) => spawnSync(process.execPath, [path.join(root, 'bin', 'quellor.js'), ...args],
  { encoding: 'utf8', timeout: 60000 });

const program = (gameCode, marker) => testProgram({ gameCode, markers: [[MARKER_OFFSET, marker]], counterOffset: COUNTER_OFFSET });

// info --json's list once every emulator there runs the game code expected
// of it ({ pid: gameCode }), as the tracker reads it.
async function listedRunning(games) {
  let listed;
  await waitFor(() => {
    listed = JSON.parse(quellor('info', '--json').stdout).emulators;
    return Object.entries(games).every(([pid, gameCode]) =>
      listed.some((entry) => entry.pid === Number(pid) && entry.gameCode === gameCode));
  }, TIMEOUT_MS).catch(() => assert.fail(`not all running: ${JSON.stringify(listed)}`));
  return listed;
}

// Runs in a host: quellor/tracker attached to the emulator with that PID
// once it runs its game, reading by mapping its object.
function attachTo(q, pid, timeoutMs) {
  const { tracker } = require('./tracker');
  const startedAt = Date.now();
  let status;
  do status = tracker.attach({ pid });
  while (!(status.attached && status.gameCode !== '') && Date.now() - startedAt < timeoutMs);
  return status.reads;
}

test('two emulators running different games: info lists both, and --pid and --game read each; a reader mapping '
  + 'their object is not listed', { skip }, async () => {
  const games = [['QSVA01', 0x51E1A001], ['QSVB01', 0x51E1B001]];
  const emulators = games.map(([gameCode, marker]) => startDolphin(program(gameCode, marker)));
  const reader = startHost();
  try {
    assert.deepEqual(await reader.run(attachTo, emulators[0].pid, TIMEOUT_MS), { value: { way: 'mapped' } });
    const listed = await listedRunning(Object.fromEntries(emulators.map((dolphin, i) => [dolphin.pid, games[i][0]])));
    assert.deepEqual(listed.map(({ pid, path: file, knownBy, attached, gameCode, memories, reads }) =>
      ({ pid, file, knownBy, attached, gameCode, mem2: memories.mem2, reads })).sort((a, b) => a.pid - b.pid),
    emulators.map((dolphin, i) => ({ pid: dolphin.pid, file: findEmulator(), knownBy: 'name', attached: true,
      gameCode: games[i][0], mem2: false, reads: { way: 'mapped' } })).sort((a, b) => a.pid - b.pid));
    for (const [i, dolphin] of emulators.entries()) {
      const [gameCode, marker] = games[i];
      for (const pick of [['--pid', String(dolphin.pid)], ['--game', gameCode.slice(0, 4)]]) {
        const info = JSON.parse(quellor('info', '--json', ...pick).stdout);
        assert.deepEqual([info.pid, info.gameCode, info.emulators.filter((entry) => entry.taken).map((entry) => entry.pid)],
          [dolphin.pid, gameCode, [dolphin.pid]], pick.join(' '));
        const read = quellor('read', `0x${(0x80000000 + MARKER_OFFSET).toString(16)}`, 'u32', ...pick);
        assert.deepEqual([read.status, read.stdout], [0, `${marker}\n`], `${pick.join(' ')}: ${read.stderr}`);
      }
    }
  } finally {
    await reader.close();
    await Promise.all(emulators.map((dolphin) => dolphin.stop()));
  }
});

// The emulator's binary copied under a bundle's name, in the user folder's
// parent, which the emulator's stop() removes.
const renamed = ({ emulator, args, folder }) => {
  const copy = path.join(folder, 'AppRun.wrapped');
  fs.copyFileSync(emulator, copy);
  fs.chmodSync(copy, 0o755);
  return [copy, ...args];
};

test('an emulator under another name is listed, known by its memory object; require(\'quellor\')\'s reasons say '
  + 'what only quellor/tracker reads: that one, and a memory size override', { skip }, async () => {
  const wrapped = startDolphin(program('QSVR01', 0x51E1C001), { wrapper: renamed });
  const override = startDolphin(program('QSVO01', 0x51E1D001),
    { settings: ['Dolphin.Core.RAMOverrideEnable=True', 'Dolphin.Core.MEM1Size=0x4000000'] });
  try {
    const reasonsScript = `console.log(JSON.stringify(require(${JSON.stringify(path.join(root, 'lib', 'reasons.js'))})
      .whyNotAttached()))`;
    let reasons;
    await waitFor(() => {
      reasons = JSON.parse(spawnSync(process.execPath, ['-e', reasonsScript], { encoding: 'utf8' }).stdout);
      return reasons.length === 2 && !reasons.some((reason) => reason.includes('holds no guest memory'));
    }, TIMEOUT_MS).catch(() => assert.fail(`reasons: ${JSON.stringify(reasons)}`));
    // With no wrapper between, the process started is the emulator.
    const wrappedPath = fs.readlinkSync(`/proc/${wrapped.pid}/exe`);
    assert.equal(path.basename(wrappedPath), 'AppRun.wrapped');
    assert.deepEqual(reasons.sort(), [`the emulator (PID ${wrapped.pid}) runs under another name (${wrappedPath}), `
      + "and require('quellor') knows it by its name (Dolphin.exe, dolphin-emu): quellor/tracker reads it",
    `the emulator (PID ${override.pid}) uses a memory size override (MEM1 is not 32 MiB), which require('quellor') `
      + "can't read: quellor/tracker reads it"].sort());
    let listed;
    // Once both programs have written their game codes.
    await waitFor(() => {
      listed = JSON.parse(quellor('info', '--json').stdout).emulators;
      return listed.every((entry) => entry.gameCode?.startsWith('QSV'));
    }, TIMEOUT_MS).catch(() => assert.fail(`listed: ${JSON.stringify(listed)}`));
    // Both read by the tracker: the renamed one, and the override's MEM1 whole.
    assert.deepEqual(listed.map(({ pid, path: file, knownBy, gameCode, memories }) => ({ pid, file, knownBy, gameCode,
      mem1Bytes: memories?.mem1Bytes })),
    [{ pid: wrapped.pid, file: wrappedPath, knownBy: 'memory-object', gameCode: 'QSVR01', mem1Bytes: 0x2000000 },
      { pid: override.pid, file: findEmulator(), knownBy: 'name', gameCode: 'QSVO01', mem1Bytes: 0x4000000 }]
      .sort((a, b) => a.pid - b.pid));
    for (const [dolphin, marker] of [[wrapped, 0x51E1C001], [override, 0x51E1D001]]) {
      const read = quellor('read', `0x${(0x80000000 + MARKER_OFFSET).toString(16)}`, 'u32', '--pid', String(dolphin.pid));
      assert.deepEqual([read.status, read.stdout], [0, `${marker}\n`], read.stderr);
    }
  } finally {
    await Promise.all([wrapped.stop(), override.stop()]);
  }
});

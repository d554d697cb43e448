'use strict';
// quellor scan against the real emulator (Debian's dolphin-emu): a program
// that counts (support/dol.js) and a script of scan commands that finds its
// counter as a user would: an unknown first value, then increased. The
// emulator runs the guest in slices of time, so the script waits between
// steps, as a user's game moves on between them.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { setTimeout: sleep } = require('node:timers/promises');
const { test } = require('node:test');
const { testProgram } = require('./support/dol');
const { dolphinSkipReason, startDolphin } = require('./support/dolphin');
const { root, skipIfEmulatorRunning } = require('./support/processes');

const skip = dolphinSkipReason() || skipIfEmulatorRunning();

const GAME_CODE = 'QSCE01';
const COUNTER_OFFSET = 0x10200;
const TIMEOUT_MS = 15000;

const quellor = (...args) => spawnSync(process.execPath, [path.join(root, 'bin', 'quellor.js'), ...args],
  { encoding: 'utf8', timeout: 60000 });

test('a script of scan commands finds the counting program\'s counter, and nothing else', { skip }, async (t) => {
  const dolphin = startDolphin(testProgram({ gameCode: GAME_CODE, markers: [], counterOffset: COUNTER_OFFSET }));
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-scan-'));
  try {
    // Running once the program has written its game code.
    const deadline = Date.now() + TIMEOUT_MS;
    while (quellor('read', '0x80000000', 'str:6').stdout !== `${GAME_CODE}\n`) {
      if (Date.now() > deadline) throw new Error(`the program never ran: ${dolphin.output()}`);
      await sleep(100);
    }
    const script = path.join(folder, 'find.txt');
    const saved = path.join(folder, 'found.json');
    fs.writeFileSync(script, ['# the counter', 'first u32 unknown', 'wait 50', 'increased', 'wait 50', 'increased',
      'wait 50', 'increased', 'list',
      `save ${saved}`].join('\n'));
    const run = quellor('scan', '--script', script);
    t.diagnostic(run.stdout);
    assert.equal(run.status, 0, run.stderr);
    const counts = [...run.stdout.matchAll(/^(\d+) candidates?$/gm)].map((match) => Number(match[1]));
    assert.equal(counts[0], 0x2000000 / 4);
    assert.equal(counts.at(-1), 1, run.stdout);
    const address = `0x${(0x80000000 + COUNTER_OFFSET).toString(16).toUpperCase()}`;
    assert.match(run.stdout, new RegExp(`^${address}  \\d+  \\(was \\d+\\)$`, 'm'));
    assert.deepEqual(JSON.parse(fs.readFileSync(saved, 'utf8')), { [address]: `${address}:u32` });
    // The saved list, read back by quellor/guest and followed live.
    const check = spawnSync(process.execPath, ['-e', `
      const tracker = require(${JSON.stringify(path.join(root, 'lib', 'tracker.js'))});
      const guest = require(${JSON.stringify(path.join(root, 'lib', 'guest.js'))});
      tracker.attach();
      const list = guest.watchList(tracker, guest.readWatchFile(${JSON.stringify(saved)}));
      const a = list.read().values[${JSON.stringify(address)}];
      const wait = Date.now() + 50; while (Date.now() < wait);
      console.log(list.read().values[${JSON.stringify(address)}] !== a);`], { encoding: 'utf8' });
    assert.equal(check.stdout, 'true\n', check.stderr);
  } finally {
    await dolphin.stop();
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

'use strict';
// The pointer scan against the real emulator (Debian's dolphin-emu), over
// two boots: a program that places its structure where the time base at its
// start says (the emulator sets the time base from the host's clock in
// seconds: boots in different seconds differ), behind a pointer in its fixed data, as a game allocates
// its data as it runs. quellor scan finds the path in one boot, saves it,
// and a rescan in the next boot confirms it.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { setTimeout: sleep } = require('node:timers/promises');
const { test } = require('node:test');
const { PROGRAM_ADDRESS, buildDol, ppc } = require('./support/dol');
const { dolphinSkipReason, startDolphin } = require('./support/dolphin');
const { root, skipIfEmulatorRunning } = require('./support/processes');

const skip = dolphinSkipReason() || skipIfEmulatorRunning();

const GAME_CODE = 'QPTE01';
const VALUE = 0x5EED0042;
const ROOT = 0x80300100;
const ARENA_START = 0x80400000;
const PATH = `[[0x${ROOT.toString(16).toUpperCase()}]+0x10]+0x1C`;
const TIMEOUT_MS = 15000;
// The next boot starts in another second of the host's clock.
const SECOND_MS = 1100;

// The instructions dol.js's ppc lacks: mftb rD (the time base's low word),
// add, and rlwinm with a mask from bit mb to bit me (bit 0 the highest).
const mftb = (rD) => (0x7C0C42E6 | (rD << 21)) >>> 0;
const add = (rD, rA, rB) => ((31 << 26) | (rD << 21) | (rA << 16) | (rB << 11) | (266 << 1)) >>> 0;
const rlwinm = (rA, rS, sh, mb, me) => ((21 << 26) | (rS << 21) | (rA << 16) | (sh << 11) | (mb << 6) | (me << 1)) >>> 0;

// The game code, the arena's start at 0x80000030 as the console's OS keeps
// it, then a structure at ARENA_START plus bits 12-23 of the time base, and
// a second 0x2000 past it: ROOT holds the first, the first holds the second
// at 0x10, and the second holds VALUE at 0x1C. Then it waits for ever.
function pointerProgram() {
  const code = Buffer.from(GAME_CODE, 'latin1');
  const words = [
    ppc.lis(3, 0x8000),
    ...ppc.load32(4, ARENA_START), ppc.stw(4, 0x30, 3),
    mftb(8), rlwinm(7, 8, 0, 8, 19),
    ppc.lis(5, ARENA_START >>> 16), add(5, 5, 7),
    ppc.addi(6, 5, 0x2000),
    ppc.lis(9, ROOT >>> 16), ppc.stw(5, ROOT & 0xFFFF, 9),
    ppc.stw(6, 0x10, 5),
    ...ppc.load32(4, VALUE), ppc.stw(4, 0x1C, 6),
    // The game code last: once a test sees it, the structures are in place.
    ...ppc.load32(4, code.readUInt32BE(0)), ppc.stw(4, 0, 3),
    ppc.li(4, code.readUInt16BE(4)), ppc.sth(4, 4, 3),
    ppc.b(0),
  ];
  return buildDol({ address: PROGRAM_ADDRESS, words });
}

const quellor = (...args) => spawnSync(process.execPath, [path.join(root, 'bin', 'quellor.js'), ...args],
  { encoding: 'utf8', timeout: 60000 });

// One boot: the program running, then the scan's script; its output.
async function boot(t, folder, name, lines) {
  const dolphin = startDolphin(pointerProgram());
  try {
    const deadline = Date.now() + TIMEOUT_MS;
    while (quellor('read', '0x80000000', 'str:6').stdout !== `${GAME_CODE}\n`) {
      if (Date.now() > deadline) throw new Error(`the program never ran: ${dolphin.output()}`);
      await sleep(100);
    }
    const script = path.join(folder, `${name}.txt`);
    fs.writeFileSync(script, lines.join('\n'));
    const run = quellor('scan', '--script', script);
    t.diagnostic(run.stdout);
    assert.equal(run.status, 0, run.stderr);
    return run.stdout;
  } finally {
    await dolphin.stop();
  }
}

test('a pointer path found in one boot is confirmed by a rescan in the next, where the structure lies elsewhere',
  { skip }, async (t) => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-pointers-'));
    const saved = path.join(folder, 'paths.json');
    const addressOf = (output) => /^(0x[0-9A-F]{8}) {2}\d+$/m.exec(output)?.[1];
    try {
      const firstBoot = Date.now();
      const first = await boot(t, folder, 'find', [`first u32 = ${VALUE}`, 'list', 'pointers', `save paths ${saved}`]);
      assert.match(first, new RegExp(`^\\d+ paths? to ${addressOf(first)}\n${PATH.replace(/[[\]+]/g, '\\$&')}$`, 'm'));
      assert.equal(JSON.parse(fs.readFileSync(saved, 'utf8'))[PATH], `${PATH}:u32`);

      await sleep(Math.max(0, SECOND_MS - (Date.now() - firstBoot)));
      const second = await boot(t, folder, 'confirm', [`first u32 = ${VALUE}`, 'list', `load paths ${saved}`,
        `rescan = ${VALUE}`, `read ${PATH} u32`]);
      assert.notEqual(addressOf(second), addressOf(first));
      assert.match(second, new RegExp(`^> rescan = ${VALUE}\n\\d+ paths? left\n${PATH.replace(/[[\]+]/g, '\\$&')}$`, 'm'));
      assert.match(second, new RegExp(`^> read .*\n${VALUE}$`, 'm'));
    } finally {
      fs.rmSync(folder, { recursive: true, force: true });
    }
  });

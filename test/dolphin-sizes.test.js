'use strict';
// The real emulator (Debian's dolphin-emu) as users run it where the
// tracker once found nothing: with its memory size override (MEM1 of 24,
// 48 or 64 MiB; a Wii program's MEM1 of 64 and MEM2 of 128 MiB), and
// renamed, as wrappers and portable bundles run it. A program of ours
// (support/dol.js) stores words at the end of each memory; the tracker, the
// command and the scanner read them.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { test } = require('node:test');
const { testProgram } = require('./support/dol');
const { attachWhenRunning, dolphinSkipReason, startDolphin } = require('./support/dolphin');
const { root, skipIfEmulatorRunning, withHost } = require('./support/processes');

const skip = dolphinSkipReason() || skipIfEmulatorRunning();

const MiB = 0x100000;
const COUNTER_OFFSET = 0x10100;
const ATTACH_TIMEOUT_MS = 15000;

const quellor = (...args) => spawnSync(process.execPath, [path.join(root, 'bin', 'quellor.js'), ...args],
  { encoding: 'utf8', timeout: 60000 });

// Runs in the host: each marker through readInto and in one batch.
function readMarkers(q, markers) {
  const { tracker } = require('./tracker');
  const word = Buffer.alloc(4);
  const viaReadInto = markers.map(([address]) => {
    tracker.readInto(address, word);
    return word.readUInt32BE(0);
  });
  const batch = tracker.readMany(markers.map(([address]) => ({ address, byteLength: 4 })));
  const view = new DataView(batch.bytes.buffer);
  return { viaReadInto, viaBatch: Array.from(batch.offsets, (at) => view.getUint32(at)), errnos: [...batch.errnos] };
}

// MEM1 and MEM2 as the override sets them, and as the tracker reads them:
// MEM1 never less than the 32 MiB the guest sees by default.
const LAYOUTS = [
  { mem1: 24 * MiB, mem1Read: 32 * MiB },
  { mem1: 48 * MiB, mem1Read: 48 * MiB },
  { mem1: 64 * MiB, mem1Read: 64 * MiB },
  { mem1: 64 * MiB, mem1Read: 64 * MiB, mem2: 128 * MiB },
];

for (const { mem1, mem1Read, mem2 } of LAYOUTS) {
  const label = `MEM1 ${mem1 / MiB} MiB${mem2 ? `, MEM2 ${mem2 / MiB} MiB (Wii)` : ' (GameCube)'}`;
  test(`with the memory size override at ${label}, the tracker, the command and the scanner read each memory's end`,
    { skip }, async (t) => {
      const gameCode = `Q${mem2 ? 'W' : 'G'}${String(mem1 / MiB).padStart(2, '0')}01`;
      // The last word of each memory the emulator holds.
      const markers = [[0x80000000 + mem1 - 4, 0x51E1E001], [0x80010000, 0x51E1E002],
        ...(mem2 ? [[0x90000000 + mem2 - 4, 0x51E1E003]] : [])];
      const settings = ['Dolphin.Core.RAMOverrideEnable=True', `Dolphin.Core.MEM1Size=0x${mem1.toString(16)}`,
        ...(mem2 ? [`Dolphin.Core.MEM2Size=0x${mem2.toString(16)}`] : [])];
      const dolphin = startDolphin(testProgram({ gameCode, markers, counterOffset: COUNTER_OFFSET, wii: Boolean(mem2) }),
        { settings });
      const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-sizes-'));
      try {
        await withHost(async (host) => {
          const status = (await host.run(attachWhenRunning, gameCode, ATTACH_TIMEOUT_MS)).value;
          assert.deepEqual([status.attached, status.memories, status.reads], [true,
            { mem1: true, mem2: Boolean(mem2), mem1Bytes: mem1Read, mem2Bytes: mem2 ?? null }, { way: 'mapped' }],
          dolphin.output());
          const words = markers.map(([, word]) => word);
          assert.deepEqual((await host.run(readMarkers, markers)).value,
            { viaReadInto: words, viaBatch: words, errnos: markers.map(() => 0) });
          // require('quellor') takes only a view of exactly 32 MiB.
          assert.equal((await host.run((q) => q.attach())).value, mem1Read !== 32 * MiB);
        });
        const [endAddress, endWord] = markers[0];
        const shown = `0x${endAddress.toString(16).toUpperCase()}`;
        const read = quellor('read', shown, 'u32', '--pid', String(dolphin.pid));
        assert.deepEqual([read.status, read.stdout], [0, `${endWord}\n`], read.stderr);
        const dump = quellor('dump', shown, '--json');
        assert.equal(dump.status, 0, dump.stderr);
        // To the end of MEM1, no further: past the emulator's own 24 MiB, the zeros the guest sees.
        const length = Math.min(256, mem1Read - (mem1 - 4));
        assert.deepEqual(JSON.parse(dump.stdout), { address: endAddress, memory: 'mem1', offset: mem1 - 4, length,
          hex: `${endWord.toString(16)}${'00'.repeat(length - 4)}` });
        const past = quellor('read', `0x${(0x80000000 + mem1Read).toString(16)}`, 'u8');
        assert.equal(past.status, 2, past.stderr);
        const script = path.join(folder, 'find.txt');
        fs.writeFileSync(script, [`first u32 = ${endWord}`, 'list'].join('\n'));
        const scan = quellor('scan', '--script', script);
        t.diagnostic(scan.stdout);
        assert.equal(scan.status, 0, scan.stderr);
        assert.match(scan.stdout, new RegExp(`^1 candidate$[^]*^${shown}  ${endWord}$`, 'm'));
      } finally {
        fs.rmSync(folder, { recursive: true, force: true });
        await dolphin.stop();
      }
    });
}

test('a renamed emulator is known by its memory object: the tracker and the command read it, require(\'quellor\') does not',
  { skip }, async () => {
    const gameCode = 'QREN01';
    const dolphin = startDolphin(testProgram({ gameCode, markers: [[0x80010000, 0x51E1E004]], counterOffset: COUNTER_OFFSET }),
      { wrapper: ({ emulator, args, folder }) => {
        // As a portable bundle names it.
        const renamed = path.join(folder, 'AppRun.wrapped');
        fs.copyFileSync(emulator, renamed);
        fs.chmodSync(renamed, 0o755);
        return [renamed, ...args];
      } });
    try {
      await withHost(async (host) => {
        const status = (await host.run(attachWhenRunning, gameCode, ATTACH_TIMEOUT_MS)).value;
        assert.deepEqual([status.attached, status.pid, status.reads], [true, dolphin.pid, { way: 'mapped' }],
          dolphin.output());
        assert.deepEqual((await host.run((q, pid) => require('./tracker').tracker.attach({ pid }).attached, dolphin.pid)).value,
          true);
        assert.equal((await host.run((q) => q.attach())).value, true);
      });
      const read = quellor('read', '0x80010000', 'u32');
      assert.deepEqual([read.status, read.stdout], [0, `${0x51E1E004}\n`], read.stderr);
    } finally {
      await dolphin.stop();
    }
  });

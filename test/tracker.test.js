'use strict';
// Runs on Windows too, in node.exe under Wine (test/windows/node.test.js).
// quellor/tracker against the stand-in: attach with a status, both
// memories, reads into the caller's memory, batches.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { test } = require('node:test');
const { GUEST_SIZE, MEM2_SIZE } = require('../lib/guest');
const {
  READ_ERRORS, STANDIN_READS, hostEnvironment, patternBytes, skipIfEmulatorRunning, standinPath, startStandin,
  startStandinsListedInOrder,
  withHost,
  withStandin,
} = require('./support/processes');

// The stand-in's MEM2 (layouts object-wii and object-wii-short): each
// aligned word holds its own cached guest address.
function mem2Bytes(offset, byteLength) {
  const bytes = Buffer.alloc(byteLength);
  for (let i = 0; i < byteLength; i++) {
    const at = offset + i;
    bytes[i] = ((0x90000000 + at - (at % 4)) >>> (8 * (3 - (at % 4)))) & 0xff;
  }
  return bytes.toString('hex');
}

// A status's memories at the default sizes.
const GAMECUBE_MEMORIES = { mem1: true, mem2: false, mem1Bytes: GUEST_SIZE, mem2Bytes: null };
const WII_MEMORIES = { mem1: true, mem2: true, mem1Bytes: GUEST_SIZE, mem2Bytes: MEM2_SIZE };

const attach = (q, options) => require('./tracker').tracker.attach(options);
const readHex = (q, address, byteLength) => require('./tracker').readHex(address, byteLength);
const readBatch = (q, ranges) => require('./tracker').readBatch(ranges);
const { badAddress, exited } = READ_ERRORS;
// On Windows the search can't tell why it found no emulator to attach to,
// so the reason is each possible one.
const windows = process.platform === 'win32';
const noEmulator = windows
  ? 'perhaps no emulator (Dolphin.exe) is running; perhaps it runs as another user or elevated: run this as the same '
    + 'user, or as administrator; perhaps no game is started, so it holds no guest memory yet'
  : 'no emulator (Dolphin.exe, dolphin-emu) is running';
const notAttached = {
  error: 'Error', message: 'not attached to an emulator: attach() first', code: 'ERR_NOT_ATTACHED', errno: -1,
};

test('with no emulator running, attach says so, and searches anew on each call', { skip: skipIfEmulatorRunning() },
  () => withHost(async (host) => {
    assert.deepEqual(await host.run(attach), {
      value: { attached: false, pid: null, reason: noEmulator, code: 'ERR_NO_EMULATOR' },
    });
    assert.deepEqual(await host.run(readHex, 0x80000000, 4), { value: notAttached });
    // No flag to reset: the next call finds the emulator that has started.
    await withStandin({ gameCode: 'RQLE01', discNumber: 1, revision: 2 }, async (standin) => {
      assert.deepEqual(await host.run(attach), {
        value: { attached: true, pid: standin.pid, gameCode: 'RQLE01',
          disc: { gameId: 'RQLE', maker: '01', discNumber: 1, revision: 2 }, memories: GAMECUBE_MEMORIES, reads: STANDIN_READS },
      });
    });
  }));

test("the disc's identity is null while the game code is unwritten, whatever bytes 6 and 7 hold", () =>
  withStandin({ gameCode: '', discNumber: 3, revision: 4 }, (standin) => withHost(async (host) => {
    const { value } = await host.run(attach, { pid: standin.pid });
    assert.deepEqual([value.attached, value.gameCode, value.disc], [true, '', null]);
  })));

test('attach by PID takes that emulator, and refuses a process that is not one', async () => {
  const [first, second, third] = await startStandinsListedInOrder(
    [{ layout: 'object-wii', gameCode: 'FIRST1' }, { layout: 'none' }, { gameCode: 'THIRD1' }]);
  try {
    await withHost(async (host) => {
      const hostPid = (await host.run(() => process.pid)).value;
      assert.deepEqual(await host.run(attach), {
        value: { attached: true, pid: first.pid, gameCode: 'FIRST1',
          disc: { gameId: 'FIRS', maker: 'T1', discNumber: 0, revision: 0 }, memories: WII_MEMORIES, reads: STANDIN_READS },
      });
      assert.deepEqual(await host.run(attach, { pid: third.pid }), {
        value: { attached: true, pid: third.pid, gameCode: 'THIRD1',
          disc: { gameId: 'THIR', maker: 'D1', discNumber: 0, revision: 0 }, memories: GAMECUBE_MEMORIES, reads: STANDIN_READS },
      });
      assert.deepEqual(await host.run(readHex, 0x80000000, 6), { value: Buffer.from('THIRD1').toString('hex') });
      assert.deepEqual(await host.run(attach, { pid: second.pid }), {
        value: { attached: false, pid: second.pid,
          reason: `the emulator (PID ${second.pid}) holds no guest memory: no game is started`, code: 'ERR_NO_GAME' },
      });
      // A failed attach leaves nothing attached.
      assert.deepEqual(await host.run(readHex, 0x80000000, 6), { value: notAttached });
      assert.deepEqual(await host.run(attach, { pid: hostPid }), {
        value: { attached: false, pid: hostPid,
          reason: `the process with PID ${hostPid} is not an emulator (Dolphin.exe, dolphin-emu)${process.platform === 'linux'
            ? ' and holds no emulator memory object (/dev/shm/dolphin-emu.N)' : ''}`,
          code: 'ERR_NO_EMULATOR' },
      });
      const unused = 4194000; // above every PID this namespace has handed out
      const unread = (await host.run(attach, { pid: unused })).value;
      assert.match(unread.reason, process.platform === 'linux' ? /^no process with PID 4194000 is running$/
        : /^no process with PID 4194000 can be read/);
      assert.equal(unread.code, 'ERR_NOT_READABLE');
      for (const options of [{ pid: 0 }, { pid: -1 }, { pid: 1.5 }, { pid: '12' }, null, 7]) {
        const answer = await host.run(attach, options);
        assert.ok(['TypeError', 'RangeError'].includes(answer.error), JSON.stringify(options));
      }
    });
  } finally {
    await Promise.all([first.stop(), second.stop(), third.stop()]);
  }
});

test('a failed attach shows its reason when logged, and works it out no sooner', () =>
  withStandin({ layout: 'none' }, (standin) => withHost(async (host) => {
    const logged = (q, pid) => {
      const status = require('./tracker').tracker.attach({ pid });
      const deferred = Object.getOwnPropertyDescriptor(status, 'reason').get !== undefined;
      return { deferred, shown: require('node:util').inspect(status), keys: Object.keys(status) };
    };
    const reason = `the emulator (PID ${standin.pid}) holds no guest memory: no game is started`;
    assert.deepEqual(await host.run(logged, standin.pid), {
      value: {
        deferred: true,
        shown: `{\n  attached: false,\n  pid: ${standin.pid},\n  reason: '${reason}',\n  code: 'ERR_NO_GAME'\n}`,
        keys: ['attached', 'pid', 'reason', 'code'],
      },
    });
  })));

test('an emulator with no game started, listed first, does not hide one that runs a game', async () => {
  const [empty, running, idle] = await startStandinsListedInOrder([{ layout: 'none' }, {}, { layout: 'none' }]);
  try {
    await withHost(async (host) => {
      assert.deepEqual(await host.run(attach), {
        value: { attached: true, pid: running.pid, gameCode: 'GQLE01',
          disc: { gameId: 'GQLE', maker: '01', discNumber: 0, revision: 0 }, memories: GAMECUBE_MEMORIES, reads: STANDIN_READS },
      });
      assert.deepEqual(await host.run(readHex, 0x80000000, 6), { value: Buffer.from('GQLE01').toString('hex') });
      // The three functions keep their rule: the first emulator, which has none.
      const oldRead = (q) => {
        q.attach();
        try { return Buffer.from(q.readProcessMemory(0, 6)).toString('latin1'); } catch { return 'failed'; }
      };
      assert.deepEqual(await host.run(oldRead), { value: 'failed' });
      await running.stop();
      // None holds guest memory: the first met is named.
      const { value } = await host.run(attach);
      assert.deepEqual({ ...value, reason: undefined }, { attached: false, pid: empty.pid, reason: undefined,
        code: 'ERR_NO_GAME' });
      if (!windows) {
        assert.equal(value.reason, [empty, idle].map(({ pid }) => `the emulator (PID ${pid}) holds no guest memory: `
          + 'no game is started').join('; '));
      }
    });
  } finally {
    await Promise.all([empty.stop(), running.stop(), idle.stop()]);
  }
});

test('MEM2 is found only as a 64 MiB view of the object that holds MEM1', async () => {
  const layouts = { 'object-wii': true, object: false, normal: false, multi: false, high: false, reserved: false };
  for (const [layout, mem2] of Object.entries(layouts)) {
    await withStandin({ layout }, () => withHost(async (host) => {
      assert.deepEqual((await host.run(attach)).value.memories, mem2 ? WII_MEMORIES : GAMECUBE_MEMORIES, layout);
    }));
  }
});

// The emulator's memory size override, laid out as the emulator lays it
// out (Linux, where its object is known by its name).
const noOverride = windows && 'Windows tells no memory object by its name';
const MiB = 0x100000;

test("with the emulator's memory size override, each memory is read to its end at its size", { skip: noOverride },
  async () => {
    const layouts = [
      // MEM1 bytes, MEM2 bytes, the sizes read: the override's 24 MiB is the default, 32 MiB as the guest sees it
      [24 * MiB, undefined, 32 * MiB, null],
      [48 * MiB, undefined, 48 * MiB, null],
      [64 * MiB, undefined, 64 * MiB, null],
      [64 * MiB, 128 * MiB, 64 * MiB, 128 * MiB],
      [24 * MiB, 96 * MiB, 32 * MiB, 96 * MiB],
    ];
    for (const [mem1Bytes, mem2Given, mem1Read, mem2Read] of layouts) {
      const name = `MEM1 ${mem1Bytes / MiB} MiB, MEM2 ${(mem2Given ?? 0) / MiB} MiB`;
      await withStandin({ layout: 'override', mem1Bytes, mem2Bytes: mem2Given }, () => withHost(async (host) => {
        const { value: status } = await host.run(attach);
        assert.deepEqual([status.memories, status.reads.way], [
          { mem1: true, mem2: mem2Read !== null, mem1Bytes: mem1Read, mem2Bytes: mem2Read }, 'mapped'], name);
        assert.deepEqual(await host.run(readHex, 0x80000000 + mem1Bytes - 8, 8), { value: patternBytes(mem1Bytes - 8, 8) },
          name);
        // Beyond the emulator's own MEM1, up to what the guest sees, the object holds zeros.
        assert.deepEqual(await host.run(readHex, 0xC0000000 + mem1Read - 4, 4),
          { value: mem1Read === mem1Bytes ? patternBytes(mem1Read - 4, 4) : '00000000' }, name);
        assert.match((await host.run(readHex, 0x80000000 + mem1Read, 1)).value.message, /^not in guest memory/, name);
        if (mem2Read !== null) {
          assert.deepEqual(await host.run(readHex, 0xD0000000 + mem2Read - 8, 8), { value: mem2Bytes(mem2Read - 8, 8) },
            name);
          assert.match((await host.run(readHex, 0x90000000 + mem2Read - 4, 8)).value.message, /run past the end of MEM2/,
            name);
        }
        // The three functions take only a view of exactly 32 MiB.
        assert.deepEqual(await host.run((q) => q.attach()), { value: mem1Read !== GUEST_SIZE }, name);
      }));
    }
  });

test('a process that only reads the emulator\'s memory object is no renamed emulator', { skip: noOverride }, async () => {
  const renamed = path.join(require('node:os').tmpdir(), `quellor-renamed-${process.pid}`, 'AppRun.wrapped');
  require('node:fs').mkdirSync(path.dirname(renamed), { recursive: true });
  require('node:fs').copyFileSync(standinPath, renamed);
  try {
    // The reader starts first, so its PID comes first in the list.
    await withHost(async (reader) => {
      const standin = await startStandin({ executable: renamed, layout: 'override' });
      try {
        const byPid = (await reader.run(attach, { pid: standin.pid })).value;
        assert.deepEqual([byPid.attached, byPid.reads.way], [true, 'mapped']);
        await withHost(async (other) => {
          assert.equal((await other.run(attach)).value.pid, standin.pid);
          assert.equal((await other.run(attach, { pid: reader.pid })).value.code, 'ERR_NO_EMULATOR');
        });
      } finally {
        await standin.stop();
      }
    });
  } finally {
    require('node:fs').rmSync(path.dirname(renamed), { recursive: true, force: true });
  }
});

test("a batch made for a larger memory fails alone where the emulator attached since has a smaller one",
  { skip: noOverride }, async () => {
    const large = await startStandin({ layout: 'override', mem1Bytes: 64 * MiB });
    const small = await startStandin({ layout: 'object' });
    try {
      await withHost(async (host) => {
        const run = (q, pid) => {
          const { tracker } = require('./tracker');
          const state = globalThis.batchState ??= {};
          if (pid !== undefined) tracker.attach({ pid });
          state.batch ??= tracker.createBatch([{ address: 0x83FFFFF0, byteLength: 4 }, { address: 0x80000040, byteLength: 4 }]);
          const failed = state.batch.read();
          const error = state.batch.error(0);
          let readInto;
          try {
            tracker.readInto(0x83FFFFF0, new Uint8Array(4));
            readInto = 'read';
          } catch (thrown) {
            readInto = thrown.constructor.name;
          }
          return { failed, errnos: [...state.batch.errnos], error: error && [error.message, error.code], readInto };
        };
        assert.deepEqual(await host.run(run, large.pid), { value: { failed: 0, errnos: [0, 0], error: null, readInto: 'read' } });
        assert.deepEqual(await host.run(run, small.pid), { value: {
          failed: 1,
          errnos: [-3, 0],
          error: ["0x83FFFFF0 lies beyond the end of the attached emulator's MEM1", 'ERR_OUT_OF_GUEST_MEMORY'],
          readInto: 'RangeError',
        } });
      });
    } finally {
      await Promise.all([large.stop(), small.stop()]);
    }
  });

test('readInto reads both memories through both mirrors, into any kind of target', () =>
  withStandin({ layout: 'object-wii' }, () => withHost(async (host) => {
    await host.run(attach);
    const cases = [
      [0x80000040, 8, patternBytes(0x40, 8)],
      [0xC0001234, 5, patternBytes(0x1234, 5)],
      [0x1000, 4, patternBytes(0x1000, 4)],
      [0x81FFFFF8, 8, patternBytes(GUEST_SIZE - 8, 8)],
      [0x90000100, 8, mem2Bytes(0x100, 8)],
      [0xD0000100, 8, mem2Bytes(0x100, 8)],
      [0x93FFFFF8, 8, mem2Bytes(MEM2_SIZE - 8, 8)],
      [0xD3FFFFFF, 1, mem2Bytes(MEM2_SIZE - 1, 1)],
      [0x90000000, 0, ''],
    ];
    for (const [address, byteLength, expected] of cases) {
      assert.deepEqual(await host.run(readHex, address, byteLength), { value: expected }, address.toString(16));
    }
    const targets = (q, address) => {
      const { readInto } = require('./tracker').tracker;
      const hexOf = (view) => Buffer.from(view.buffer, view.byteOffset, view.byteLength).toString('hex');
      const answers = {};
      const buffer = Buffer.alloc(8, 0xee);
      readInto(address, buffer, 2, 4);
      answers.buffer = buffer.toString('hex');
      const words = new Uint32Array(2);
      readInto(address, words);
      answers.uint32Array = hexOf(words);
      const arrayBuffer = new ArrayBuffer(4);
      readInto(address, arrayBuffer);
      answers.arrayBuffer = Buffer.from(arrayBuffer).toString('hex');
      const backing = new ArrayBuffer(16);
      const view = new DataView(backing, 4, 8);
      readInto(address, view, 4);
      answers.dataView = Buffer.from(backing).toString('hex');
      return answers;
    };
    assert.deepEqual(await host.run(targets, 0x90000010), { value: {
      buffer: `eeee${mem2Bytes(0x10, 4)}eeee`,
      uint32Array: mem2Bytes(0x10, 8),
      arrayBuffer: mem2Bytes(0x10, 4),
      dataView: `${'00'.repeat(8)}${mem2Bytes(0x10, 4)}${'00'.repeat(4)}`,
    } });
  })));

test('readInto refuses bad arguments before it reads anything', () => withHost(async (host) => {
  // Nothing is attached, so any call that got as far as reading would fail
  // as not attached.
  const cases = [
    [[], 'TypeError'],
    [[0x80000000, undefined], 'TypeError'],
    [[0x80000000, [0, 0, 0, 0]], 'TypeError'],
    [[0x80000000, 'four'], 'TypeError'],
    [['0x80000000', 4], 'TypeError'],
    [[2147483648.5, 4], 'TypeError'],
    [[0x82000000, 4], 'RangeError'],
    [[0x94000000, 4], 'RangeError'],
    [[0x7FFFFFFF, 4], 'RangeError'],
    [[-4, 4], 'RangeError'],
    [[0x81FFFFFE, 4], 'RangeError'],
    [[0x93FFFFFE, 4], 'RangeError'],
    [[0xD3FFFFFE, 4], 'RangeError'],
    [[0x80000000, 4, -1], 'RangeError'],
    [[0x80000000, 4, 5], 'RangeError'],
    [[0x80000000, 4, 1.5], 'RangeError'],
    [[0x80000000, 4, '1'], 'RangeError'],
    [[0x80000000, 4, 0, 5], 'RangeError'],
    [[0x80000000, 4, 2, 3], 'RangeError'],
    [[0x80000000, 4, 0, -1], 'RangeError'],
    [[0x80000000, 4, 0, NaN], 'RangeError'],
  ];
  const run = (q, address, size, ...rest) => {
    const { readInto } = require('./tracker').tracker;
    // A number stands for a Buffer of that size; other targets as they are.
    const target = typeof size === 'number' ? Buffer.alloc(size) : size;
    try {
      readInto(address, target, ...rest);
      return 'read';
    } catch (error) {
      return error.constructor.name;
    }
  };
  for (const [args, expected] of cases) {
    assert.deepEqual(await host.run(run, ...args), { value: expected }, JSON.stringify(args));
  }
  assert.deepEqual(await host.run(run, 0x80000000, 4), { value: 'Error' });
}));

test('a MEM2 address in a GameCube game is an Error saying so; MEM1 reads on', () =>
  withStandin({ layout: 'object' }, () => withHost(async (host) => {
    assert.equal((await host.run(attach)).value.memories.mem2, false);
    assert.deepEqual(await host.run(readHex, 0xD0000020, 4), { value: {
      error: 'Error', message: '0xD0000020 is in MEM2, and the attached program has none (a GameCube game)',
      code: 'ERR_NO_MEM2', errno: -2,
    } });
    assert.deepEqual(await host.run(readBatch, [{ address: 0x80000040, byteLength: 4 },
      { address: 0x90000040, byteLength: 4 }, { address: 0x80000044, byteLength: 4 }]),
    { value: { failed: 1, results: [patternBytes(0x40, 4), -2, patternBytes(0x44, 4)] } });
    const message = (q) => {
      const batch = require('./tracker').tracker.readMany([{ address: 0x90000040, byteLength: 4 }]);
      return [batch.error(0).message, batch.error(0).code];
    };
    assert.deepEqual(await host.run(message),
      { value: ['0x90000040 is in MEM2, and the attached program has none (a GameCube game)', 'ERR_NO_MEM2'] });
  })));

test("a batch reads every range it can: an unreadable one, or one partly readable, fails alone", {
  skip: windows && "Windows maps no view past its section's end, so no MEM2 there ends halfway "
    + '(test/windows/windows_checks.cc reads many ranges, some unreadable)',
}, () =>
  // MEM2's upper half can't be read: its object ends halfway.
  withStandin({ layout: 'object-wii-short' }, () => withHost(async (host) => {
    await host.run(attach);
    const half = MEM2_SIZE / 2;
    const ranges = [
      { address: 0x80000040, byteLength: 8 },
      { address: 0x90000000 + half + 0x100, byteLength: 4 },
      { address: 0x90001000, byteLength: 0 },
      { address: 0x90000000 + half - 4, byteLength: 8 },
      { address: 0xD0000000 + half - 8, byteLength: 8 },
      { address: 0x93FFFFFC, byteLength: 4 },
      { address: 0xC0000100, byteLength: 16 },
    ];
    assert.deepEqual(await host.run(readBatch, ranges), { value: { failed: 3, results: [
      patternBytes(0x40, 8), badAddress.errno, '', badAddress.errno, mem2Bytes(half - 8, 8), badAddress.errno,
      patternBytes(0x100, 16),
    ] } });
    // The emulator holds MEM1, so the address lies outside what it holds.
    assert.deepEqual(await host.run(readHex, 0x90000000 + half - 4, 8), { value: {
      error: 'Error', message: `0x91FFFFFC lies outside the guest memory the emulator holds (${badAddress.message})`,
      code: 'ERR_OUT_OF_GUEST_MEMORY', errno: badAddress.errno, systemCode: badAddress.code,
    } });
    // More ranges than one system call takes (IOV_MAX, 1024), every
    // seventh unreadable, the first and the last among them.
    const many = Array.from({ length: 2500 }, (_, i) => (i % 7 === 0
      ? { address: 0x90000000 + half + i * 4, byteLength: 4 }
      : { address: 0x80000040 + i * 8, byteLength: 1 + (i % 5) }));
    many.push({ address: 0x90000000 + half, byteLength: 4 });
    const expected = many.map(({ address, byteLength }, i) => (i % 7 === 0 || i === 2500
      ? badAddress.errno : patternBytes(address - 0x80000000, byteLength)));
    assert.deepEqual(await host.run(readBatch, many),
      { value: { failed: expected.filter((r) => typeof r === 'number').length, results: expected } });
  })));

test('once the emulator has gone, every range and readInto fail with its exit', async () => {
  const standin = await startStandin({ layout: 'object-wii' });
  let stopped = false;
  try {
    await withHost(async (host) => {
      const prepare = (q) => {
        const { tracker } = require('./tracker');
        tracker.attach();
        globalThis.batch = tracker.createBatch([{ address: 0x80000000, byteLength: 6 },
          { address: 0x90000000, byteLength: 4 }]);
        return [globalThis.batch.read(), Array.from(globalThis.batch.errnos)];
      };
      assert.deepEqual(await host.run(prepare), { value: [0, [0, 0]] });
      await standin.stop();
      stopped = true;
      const reread = () => [globalThis.batch.read(), Array.from(globalThis.batch.errnos),
        globalThis.batch.error(1).code];
      assert.deepEqual(await host.run(reread), { value: [2, [exited.errno, exited.errno], 'ERR_EMULATOR_GONE'] });
      assert.deepEqual(await host.run(readHex, 0x90000000, 4), { value: {
        error: 'Error', message: `the emulator has closed (${exited.message})`, code: 'ERR_EMULATOR_GONE',
        errno: exited.errno, systemCode: exited.code,
      } });
      // Detached, a batch refuses as readInto does.
      const detached = () => {
        require('./tracker').tracker.detach();
        try { globalThis.batch.read(); } catch (error) { return require('./tracker').thrown(error); }
      };
      assert.deepEqual(await host.run(detached), { value: notAttached });
    });
  } finally {
    if (!stopped) await standin.stop();
  }
});

test('createBatch refuses bad ranges, naming the range', () => withHost(async (host) => {
  const make = (q, ranges) => {
    try {
      require('./tracker').tracker.createBatch(ranges);
      return 'made';
    } catch (error) {
      return `${error.constructor.name}: ${error.message}`;
    }
  };
  assert.deepEqual(await host.run(make, []), { value: 'made' });
  const cases = [
    [undefined, /^TypeError: ranges must be an array/],
    [[null], /^TypeError: range 0 must be/],
    [[{ address: 0x80000000, byteLength: 4 }, { address: 0x80000000 }], /^RangeError: range 1: byteLength/],
    [[{ address: 0x80000000, byteLength: -4 }], /^RangeError: range 0: byteLength/],
    [[{ address: 0x84000000, byteLength: 4 }], /^RangeError: range 0: not in guest memory: 0x84000000/],
    [[{ address: 0x93FFFFFF, byteLength: 2 }], /^RangeError: range 0: 2 bytes at 0x93FFFFFF run past the end of MEM2/],
    [[{ address: '0x80000000', byteLength: 2 }], /^TypeError: range 0: address must be an integer/],
  ];
  for (const [ranges, expected] of cases) {
    assert.match((await host.run(make, ranges)).value, expected, JSON.stringify(ranges));
  }
}));

test('-0, holes in the ranges, transferred batch buffers and 4 GiB batches get plain answers', () =>
  withStandin({}, () => withHost(async (host) => {
    await host.run(attach);
    const read = (q, address, targetOffset, byteLength) => {
      const { readInto } = require('./tracker').tracker;
      const target = Buffer.alloc(4);
      try {
        readInto(address, target, targetOffset, byteLength);
        return target.toString('hex');
      } catch (error) {
        return `${error.constructor.name}: ${error.message}`;
      }
    };
    // -0 is 0: an offset, a target offset, a length.
    assert.deepEqual(await host.run(read, -0, 0, 4), { value: Buffer.from('GQLE').toString('hex') });
    assert.deepEqual(await host.run(read, 0x80000000, -0, 4), { value: Buffer.from('GQLE').toString('hex') });
    assert.deepEqual(await host.run(read, 0x80000000, 0, -0), { value: '00000000' });
    const batch = (q, how) => {
      const { tracker } = require('./tracker');
      try {
        if (how === 'hole') {
          const ranges = [{ address: 0x80000000, byteLength: 2 }];
          ranges[2] = { address: 0x80000002, byteLength: 2 };
          return tracker.createBatch(ranges).length;
        }
        if (how === '4 GiB') {
          return tracker.createBatch(Array.from({ length: 128 }, () => ({ address: 0x80000000, byteLength: 2 ** 25 })))
            .length;
        }
        const made = tracker.createBatch([{ address: 0x80000000, byteLength: 4 }]);
        if (how === '-0') return [made.read(), made.error(-0)];
        structuredClone(made[how].buffer, { transfer: [made[how].buffer] });
        return made.read();
      } catch (error) {
        return `${error.constructor.name}: ${error.message}`;
      }
    };
    assert.deepEqual(await host.run(batch, '-0'), { value: [0, null] });
    assert.deepEqual(await host.run(batch, 'hole'), { value: 'TypeError: range 1 is missing: the array has a hole there' });
    for (const transferred of ['bytes', 'errnos']) {
      assert.deepEqual(await host.run(batch, transferred), { value: "TypeError: the batch's bytes or errnos have been "
        + 'transferred (detached): create a new batch' });
    }
    assert.deepEqual(await host.run(batch, '4 GiB'), { value: 'RangeError: the ranges hold 4294967296 bytes; a batch '
      + 'holds at most 4294967295 (4 GiB less a byte)' });
  })));

test("the tracker's attachment is its own: the three functions' is left as it is", () =>
  withStandin({}, () => withHost(async (host) => {
    const both = (q) => {
      const { tracker } = require('./tracker');
      const answers = [];
      const oldRead = () => {
        try { return Buffer.from(q.readProcessMemory(0, 6)).toString('latin1'); } catch (e) { return e.code; }
      };
      answers.push(tracker.attach().attached, oldRead());
      answers.push(q.attach(), oldRead());
      tracker.detach();
      answers.push(oldRead(), require('./tracker').readHex(0x80000000, 6).code);
      return answers;
    };
    assert.deepEqual(await host.run(both),
      { value: [true, READ_ERRORS.invalidHandle.code, false, 'GQLE01', 'GQLE01', 'ERR_NOT_ATTACHED'] });
  })));

// A fair check that a call allocates nothing: with the young generation held
// at its smallest, 200,000 calls that each allocated as much as one small
// object would fill it several times over, each time a scavenge that
// --trace-gc reports. After a warm-up, none may come.
test('readInto and a batch read allocate nothing per call', {
  skip: windows && 'under Wine each range read is a round trip to wineserver: 200,000 batches of 50 take too long',
}, () => withStandin({ layout: 'object-wii' }, () => {
  const script = `
    const tracker = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'tracker'))});
    tracker.attach();
    const batch = tracker.createBatch(Array.from({ length: 50 }, (_, i) => ({
      address: (i % 2 ? 0x80000040 : 0x90000040) + i * 0x10000, byteLength: 4 })));
    const target = Buffer.alloc(16);
    const calls = {
      batch: () => batch.read(),
      readIntoMem1: () => tracker.readInto(0x80000100, target, 0, 16),
      readIntoMem2: () => tracker.readInto(0x90000100, target, 0, 16),
    };
    for (const [name, call] of Object.entries(calls)) {
      for (let i = 0; i < 20000; i++) call();
      console.log('start ' + name);
      for (let i = 0; i < 200000; i++) call();
      console.log('end ' + name);
    }`;
  const run = spawnSync(process.execPath, ['--trace-gc', '--max-semi-space-size=1', '--min-semi-space-size=1',
    '-e', script], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const scavenges = {};
  let current = null;
  for (const line of run.stdout.split('\n')) {
    const mark = /^(start|end) (\w+)$/.exec(line);
    if (mark) current = mark[1] === 'start' ? mark[2] : null;
    else if (current && /Scavenge|Mark-Compact|Minor/.test(line)) scavenges[current] = (scavenges[current] ?? 0) + 1;
  }
  assert.deepEqual(scavenges, {}, run.stdout);
}));

// The attachment is one per process: workers read through the one the main
// thread makes, while it attaches again and again.
test('workers read through the one attachment while the main thread attaches anew', () =>
  withStandin({ layout: 'object-wii' }, () => {
    // Started as hosts are: in a sanitizer run, with its runtime preloaded.
    const run = spawnSync(process.execPath, [path.join(__dirname, 'fixtures', 'tracker-threads.js')],
      { encoding: 'utf8', timeout: 60000, env: hostEnvironment() });
    assert.equal(run.status, 0, run.stderr);
    const tallies = JSON.parse(run.stdout);
    assert.equal(tallies.length, 3);
    for (const tally of tallies) {
      assert.ok(tally.reads > 0, run.stdout);
      assert.deepEqual({ ...tally, reads: undefined }, { reads: undefined, wrong: 0, failures: 0 });
    }
  }));

// A readInto opens nothing: with every descriptor taken, it reads, through
// the mapped object as by system call.
for (const closeObject of [false, true]) {
  test(`a readInto with every descriptor taken reads all the same${closeObject ? ', by system call' : ''}`, {
    skip: windows && closeObject && 'Windows keeps no descriptor of the object',
  }, () => withStandin({ closeObject }, () => withHost(async (host) => {
    assert.equal((await host.run(attach)).value.attached, true);
    const outcome = await host.run(() => {
      const fs = require('node:fs');
      const held = [];
      try {
        for (;;) held.push(fs.openSync('/dev/null', 'r'));
      } catch {
        // Every descriptor is taken.
      }
      const result = require('./tracker').readHex(0x80000000, 6);
      held.forEach((fd) => fs.closeSync(fd));
      return result;
    });
    assert.deepEqual(outcome, { value: Buffer.from('GQLE01').toString('hex') });
    assert.deepEqual(await host.run(readHex, 0x80000000, 6), { value: Buffer.from('GQLE01').toString('hex') });
  })));
}

// A search holds two descriptors at once (the process's and its maps
// file's): with fewer free, attach says so as its status.
test('attach out of descriptors gives the open\'s error as its status, and attaches once they are free', {
  skip: windows && 'Windows opens no file to search',
}, () =>
  withStandin({}, (standin) => withHost(async (host) => {
    const starved = (q, free, pid) => {
      const fs = require('node:fs');
      const { thrown, tracker } = require('./tracker');
      const held = [];
      try {
        for (;;) held.push(fs.openSync('/dev/null', 'r'));
      } catch {
        // Every descriptor is taken.
      }
      held.splice(0, free).forEach((fd) => fs.closeSync(fd));
      let answers;
      try {
        answers = [tracker.attach(), tracker.attach({ pid })].map((status) => ({ ...status }));
      } catch (error) {
        answers = thrown(error);
      }
      held.forEach((fd) => fs.closeSync(fd));
      return answers;
    };
    const reason = 'the search could not open the files it reads: EMFILE: too many open files';
    for (const free of [0, 1]) {
      assert.deepEqual(await host.run(starved, free, standin.pid), { value: [
        { attached: false, pid: free === 0 ? null : standin.pid, reason, code: 'EMFILE' },
        { attached: false, pid: standin.pid, reason, code: 'EMFILE' },
      ] }, `${free} free`);
    }
    assert.equal((await host.run(attach)).value.attached, true);
  })));

'use strict';
// Reads through the emulator's guest memory object against a hostile or
// broken emulator: descriptors that would block a search or an open (a
// write lease never broken, the descriptor flipped to a FIFO, a file of a
// FUSE mount that stops answering, a socket, a device) never hang attach;
// an object shrunk under a read fails it whatever SIGBUS listeners the host
// adds or removes; views gone while the descriptor stays open fail the
// reads; another writer's close of the object is no release. Every host
// call has a time limit: a hang kills the host and fails the test.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { READ_ERRORS, patternBytes, startStandin, withHost } = require('./support/processes');
const { skipWithoutFuse, startHungFuse } = require('./support/fuse');

const skip = process.platform !== 'linux' && 'the object is mapped on Linux only';
const { badAddress } = READ_ERRORS;
const GAME_STOPPED = 'ERR_GAME_STOPPED';
const GAME_CODE_HEX = patternBytes(0, 6);
const now = () => performance.timeOrigin + performance.now();

// A fresh host whose every call must answer within its limit: past it,
// onHang runs (a FUSE server killed frees a host waiting on it) and the
// host is killed, failing the test. A host whose scenario failed is killed
// too, since it may be stuck where its end would wait.
function withGuardedHost(body, onHang = async () => {}) {
  return withHost(async (host) => {
    const kill = () => {
      try {
        process.kill(host.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    };
    try {
      return await body((limitMs, fn, ...args) => new Promise((resolve, reject) => {
        const timer = setTimeout(async () => {
          reject(new Error(`the host gave no answer within ${limitMs} ms: killed`));
          await onHang();
          kill();
        }, limitMs);
        host.run(fn, ...args).then(resolve, reject).finally(() => clearTimeout(timer));
      }));
    } catch (error) {
      await onHang();
      kill();
      throw error;
    }
  });
}

// In the host: attaches count times through quellor/tracker, each timed,
// reading the game code after each; the slowest attach, how reads went,
// and the reads that gave wrong bytes.
function attachRepeatedly(q, count, gameCodeHex) {
  const { tracker, readHex } = require('./tracker');
  const result = { slowestMs: 0, ways: {}, reasons: [], wrong: [] };
  for (let i = 0; i < count; i++) {
    const started = performance.now();
    const { reads } = tracker.attach();
    result.slowestMs = Math.max(result.slowestMs, performance.now() - started);
    result.ways[reads.way] = (result.ways[reads.way] ?? 0) + 1;
    if (reads.reason && !result.reasons.includes(reads.reason)) result.reasons.push(reads.reason);
    const read = readHex(0x80000000, 6);
    if (read !== gameCodeHex && result.wrong.length < 5) result.wrong.push(read);
  }
  return result;
}

// Stand-ins (layout object) holding a hostile descriptor. setup() gives the
// stand-in and what ends it; reads: how every attach must read it.
const MAPPED = { way: 'mapped' };
const hostileHolders = [
  { name: 'a write lease on its object that it never breaks',
    setup: () => standinWith({ lease: true }),
    reads: { way: 'system-calls', reason: /can't be opened \(Resource temporarily unavailable\)/ } },
  { name: "its object's descriptor flipping to a FIFO and back", attaches: 1000,
    setup: async () => {
      const held = await standinWith({});
      assert.equal(await held.standin.ask('flip-fifo'), 'done');
      return held;
    } },
  { name: 'a file of a FUSE mount that stops answering', skip: skipWithoutFuse(),
    setup: async () => {
      const fuse = await startHungFuse();
      try {
        const descriptor = fs.openSync(fuse.file, 'r');
        const held = await standinWith({ extraDescriptors: [descriptor] }).finally(() => fs.closeSync(descriptor));
        await fuse.hang();
        return { standin: held.standin, onHang: fuse.stop, stop: () => fuse.stop().then(held.stop) };
      } catch (error) {
        await fuse.stop();
        throw error;
      }
    },
    reads: MAPPED },
  { name: 'a socket', setup: () => standinWith({ extraDescriptors: ['pipe'] }), reads: MAPPED },
  { name: 'a device (/dev/zero)', reads: MAPPED, setup: async () => {
    const descriptor = fs.openSync('/dev/zero', 'r');
    return standinWith({ extraDescriptors: [descriptor] }).finally(() => fs.closeSync(descriptor));
  } },
];

async function standinWith(options) {
  const standin = await startStandin({ layout: 'object', ...options });
  return { standin, stop: () => standin.stop() };
}

for (const { name, setup, reads, attaches = 1, skip: skipCase } of hostileHolders) {
  test(`a stand-in holding ${name}: attach answers within 1 s, and reads succeed`,
    { skip: skip || skipCase }, async () => {
      const held = await setup();
      try {
        await withGuardedHost(async (run) => {
          const { value } = await run(5000 + 20 * attaches, attachRepeatedly, attaches, GAME_CODE_HEX);
          assert.ok(value.slowestMs < 1000, `the slowest attach took ${value.slowestMs} ms`);
          assert.deepEqual(value.wrong, []);
          if (!reads) return;
          assert.deepEqual(value.ways, { [reads.way]: attaches });
          if (reads.reason) assert.match(value.reasons.join('\n'), reads.reason);
        }, held.onHang);
      } finally {
        await held.stop();
      }
    });
}

// In the host: a worker attaches and reads the game code without pause,
// timing each read, while this thread attaches after it.
function attachBesideReadingWorker(q, trackerPath, gameCodeHex) {
  const { Worker } = require('node:worker_threads');
  // attached, stop, ended, reads, slowest read (µs), wrong reads
  const flags = new Int32Array(new SharedArrayBuffer(24));
  new Worker(`
    const { workerData: { flags, trackerPath, gameCodeHex } } = require('node:worker_threads');
    const { tracker, readHex } = require(trackerPath);
    tracker.attach();
    Atomics.store(flags, 0, 1);
    Atomics.notify(flags, 0);
    while (Atomics.load(flags, 1) === 0) {
      const started = performance.now();
      const read = readHex(0x80000000, 6);
      flags[4] = Math.max(flags[4], Math.round((performance.now() - started) * 1000));
      if (read !== gameCodeHex) flags[5] += 1;
      flags[3] += 1;
    }
    Atomics.store(flags, 2, 1);
    Atomics.notify(flags, 2);`, { eval: true, workerData: { flags, trackerPath, gameCodeHex } }).unref();
  if (Atomics.wait(flags, 0, 0, 3000) === 'timed-out') return 'the worker did not attach within 3 s';
  const { tracker } = require('./tracker');
  const started = performance.now();
  const { reads } = tracker.attach();
  const attachMs = performance.now() - started;
  Atomics.store(flags, 1, 1);
  Atomics.wait(flags, 2, 0, 3000);
  return { attachMs, way: reads.way, workerReads: flags[3], slowestReadMs: flags[4] / 1000, wrongReads: flags[5] };
}

test("a worker's reads go on while the main thread attaches past a write lease", { skip }, async () => {
  const { stop } = await standinWith({ lease: true });
  try {
    await withGuardedHost(async (run) => {
      const trackerPath = path.join(__dirname, 'fixtures', 'tracker.js');
      const { value } = await run(5000, attachBesideReadingWorker, trackerPath, GAME_CODE_HEX);
      assert.equal(typeof value, 'object', value);
      assert.ok(value.attachMs < 1000, `the main thread's attach took ${value.attachMs} ms`);
      assert.ok(value.workerReads > 0 && value.wrongReads === 0, JSON.stringify(value));
      assert.ok(value.slowestReadMs < 200, `the worker's slowest read took ${value.slowestReadMs} ms`);
      assert.equal(value.way, 'system-calls');
    });
  } finally {
    await stop();
  }
});

// In the host: adds or removes a SIGBUS listener.
function busListener(q, change) {
  globalThis.onBus ??= () => {};
  if (change === 'add') process.on('SIGBUS', globalThis.onBus);
  else process.removeListener('SIGBUS', globalThis.onBus);
  return process.listenerCount('SIGBUS');
}

const attach = () => require('./tracker').tracker.attach();
const readHex = (q, address, byteLength) => require('./tracker').readHex(address, byteLength);

// What the host does with SIGBUS listeners before attach and after it.
const busListenerCases = [
  { name: 'added after attach', before: [], after: ['add'] },
  { name: 'added before attach and removed after it', before: ['add'], after: ['remove'] },
];

for (const { name, before, after } of busListenerCases) {
  test(`an object shrunk under a read fails it with a SIGBUS listener ${name}, and the host lives`, { skip }, async () => {
    const { standin, stop } = await standinWith({});
    try {
      await withGuardedHost(async (run) => {
        for (const change of before) await run(3000, busListener, change);
        assert.equal((await run(3000, attach)).value.reads.way, 'mapped');
        for (const change of after) await run(3000, busListener, change);
        assert.equal(await standin.ask('truncate'), 'done');
        for (let round = 0; round < 2; round++) {
          assert.equal((await run(1000, readHex, 0x80000000, 16)).value.code, GAME_STOPPED);
        }
        assert.deepEqual(await run(1000, () => 'alive'), { value: 'alive' });
      });
    } finally {
      await stop();
    }
  });
}

// In the host: reads MEM1's game code through both entries without pause
// for durationMs; for each, when the first read failed and the last
// succeeded, the successes after the first failure, and the failures' codes.
function pollReads(q, durationMs) {
  const { readHex: readTracked } = require('./tracker');
  const at = () => performance.timeOrigin + performance.now();
  const entries = {
    tracker: () => readTracked(0x80000000, 6).code ?? null,
    readProcessMemory: () => {
      try {
        q.readProcessMemory(0, 6);
        return null;
      } catch (error) {
        return error.code;
      }
    },
  };
  const seen = {};
  for (const entry of Object.keys(entries)) {
    seen[entry] = { reads: 0, firstFailureAt: null, lastSuccessAt: null, successesAfterFailure: 0, codes: [] };
  }
  for (const end = at() + durationMs; at() < end;) {
    for (const [entry, read] of Object.entries(entries)) {
      const made = at();
      const code = read();
      const record = seen[entry];
      record.reads += 1;
      if (code === null) {
        record.lastSuccessAt = made;
        if (record.firstFailureAt !== null) record.successesAfterFailure += 1;
      } else {
        record.firstFailureAt ??= made;
        if (!record.codes.includes(code)) record.codes.push(code);
      }
    }
  }
  return seen;
}

// Each leaves the stand-in's views gone, its object's descriptor kept.
const viewsGone = ['no-access', 'protect', 'unmap', 'replace', 'exec'];
const expectedCodes = { tracker: [GAME_STOPPED], readProcessMemory: [badAddress.code] };

for (const change of viewsGone) {
  test(`views gone under a kept descriptor (${change}): reads fail from then on`, { skip }, async (t) => {
    const { standin, stop } = await standinWith({});
    try {
      await withGuardedHost(async (run) => {
        assert.equal((await run(3000, attach)).value.reads.way, 'mapped');
        assert.equal((await run(3000, (q) => q.attach())).value, false);
        const polling = run(5000, pollReads, 1800);
        await new Promise((resolve) => setTimeout(resolve, 300));
        assert.equal(await standin.ask(change), 'done');
        const answeredAt = now();
        const { value } = await polling;
        for (const [entry, record] of Object.entries(value)) {
          const latencyMs = record.firstFailureAt === null ? null : record.firstFailureAt - answeredAt;
          t.diagnostic(`${change}, ${entry}: first failed read ${latencyMs?.toFixed(2) ?? 'never'} ms after the answer`
            + ` (${record.reads} reads)`);
          assert.ok(record.lastSuccessAt !== null, `${entry}: no read succeeded before the change`);
          assert.ok(latencyMs !== null && latencyMs <= 1000, `${entry}: first failure ${latencyMs} ms after`);
          assert.ok(record.lastSuccessAt < answeredAt + 250,
            `${entry}: a read succeeded ${record.lastSuccessAt - answeredAt} ms after the change`);
          assert.equal(record.successesAfterFailure, 0, `${entry}: reads succeeded after one failed`);
          assert.deepEqual(record.codes, expectedCodes[entry], entry);
        }
        if (change !== 'replace') return;
        // The object now in the views is found by a new attach.
        const again = (await run(3000, attach)).value;
        assert.deepEqual([again.gameCode, again.reads], ['REPL01', MAPPED]);
        assert.equal((await run(1000, readHex, 0x80000000, 6)).value, Buffer.from('REPL01').toString('hex'));
      });
    } finally {
      await stop();
    }
  });
}

// The stand-in's descriptor of its object, as /proc/PID/fd/N.
function objectDescriptorPath(pid) {
  const directory = `/proc/${pid}/fd`;
  const number = fs.readdirSync(directory)
    .find((n) => fs.readlinkSync(`${directory}/${n}`).startsWith('/dev/shm/quellor-standin.'));
  return `${directory}/${number}`;
}

test("another process's close of the object, opened for writing, is no release", { skip }, async () => {
  const { standin, stop } = await standinWith({});
  try {
    await withGuardedHost(async (run) => {
      assert.equal((await run(3000, attach)).value.reads.way, 'mapped');
      fs.closeSync(fs.openSync(objectDescriptorPath(standin.pid), 'r+'));
      await new Promise((resolve) => setTimeout(resolve, 50));
      assert.equal((await run(1000, readHex, 0x80000000, 6)).value, GAME_CODE_HEX);
      assert.equal((await run(1000, readHex, 0x80000040, 8)).value, patternBytes(0x40, 8));
      // The emulator's own release is still seen at once.
      assert.equal(await standin.ask('swap'), 'done');
      assert.equal((await run(1000, readHex, 0x80000000, 6)).value.code, GAME_STOPPED);
    });
  } finally {
    await stop();
  }
});

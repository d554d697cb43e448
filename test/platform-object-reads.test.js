'use strict';
// Reads through the emulator's own guest memory object, mapped read-only:
// the right bytes, live, through both entries; never the bytes of an object
// the emulator has let go, nor of what took its place; an object shrunk
// under a read fails the read and leaves the host standing; an emulator
// that keeps no descriptor for its object is read by system call, which
// gives nothing the emulator has made unreadable.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { test } = require('node:test');
const { READ_ERRORS, patternBytes, root, startStandin, withHost, withStandin } = require('./support/processes');

const skip = process.platform !== 'linux' && 'the object is mapped on Linux only';
const { badAddress, exited } = READ_ERRORS;
// The tracker's codes for the same failures.
const GAME_STOPPED = 'ERR_GAME_STOPPED';
const EMULATOR_GONE = 'ERR_EMULATOR_GONE';

const attach = () => require('./tracker').tracker.attach();
const readHex = (q, address, byteLength) => require('./tracker').readHex(address, byteLength);
const readBatch = (q, ranges) => require('./tracker').readBatch(ranges);
// readProcessMemory's bytes as hex, or what it threw.
const readWhole = (q, offset, size) => {
  try {
    return Buffer.from(q.readProcessMemory(offset, size)).toString('hex');
  } catch (error) {
    return { message: error.message, code: error.code };
  }
};

// Reads of both memories and of ranges the mapping doesn't hold: MEM1's
// game code and pattern, MEM2's first word, and ranges that leave MEM1.
const ranges = [
  { address: 0x80000000, byteLength: 6 },
  { address: 0x81fffffc, byteLength: 4 },
  { address: 0x90000000, byteLength: 4 },
];

test('reads copy from the mapped object: the right bytes, live, through both entries', { skip }, () =>
  withStandin({ layout: 'object-wii' }, (standin) => withHost(async (host) => {
    const status = (await host.run(attach)).value;
    assert.deepEqual([status.pid, status.reads], [standin.pid, { way: 'mapped' }]);
    assert.deepEqual(await host.run(readBatch, ranges), { value: { failed: 0, results: [
      patternBytes(0, 6), patternBytes(0x1fffffc, 4), '90000000'] } });
    assert.equal((await host.run((q) => q.attach())).value, false);
    assert.deepEqual(await host.run(readWhole, 0x40, 8), { value: patternBytes(0x40, 8) });
    // Past MEM1's end lies memory the emulator doesn't have: read the
    // system's way, a range that leaves the window fails as it always has.
    assert.deepEqual(await host.run(readWhole, 0x1fffffc, 8),
      { value: { message: badAddress.message, code: badAddress.code } });
    // The counter moves: the mapping is the emulator's memory, not a copy.
    const counter = async () => (await host.run(readWhole, 0x20, 4)).value;
    const first = await counter();
    await new Promise((resolve) => setTimeout(resolve, 50));
    assert.notEqual(await counter(), first);
    assert.match((await standin.ask('checksum')), /^checksum=/);
  })));

// A large read copies huge page by huge page of its destination: every byte
// must be there, whatever the alignment of its ends, through both entries.
test('a large read through the mapping copies every byte, whatever its ends', { skip }, () =>
  withStandin({ layout: 'object' }, () => withHost(async (host) => {
    assert.equal((await host.run(attach)).value.reads.way, 'mapped');
    assert.equal((await host.run((q) => q.attach())).value, false);
    // The first byte of either result that is not the pattern's, or null.
    const firstWrong = (q, offset, size, targetOffset) => {
      const { tracker } = require('./tracker');
      const into = new Uint8Array(targetOffset + size);
      tracker.readInto(0x80000000 + offset, into, targetOffset, size);
      const results = [new Uint8Array(q.readProcessMemory(offset, size)), into.subarray(targetOffset)];
      for (const [which, bytes] of results.entries()) {
        if (bytes.length !== size) return [which, 'length', bytes.length];
        for (let i = 0; i < size; i++) {
          const at = offset + i;
          if (bytes[i] !== (((at - (at % 4)) >>> (8 * (3 - (at % 4)))) & 0xff)) return [which, at];
        }
      }
      return null;
    };
    assert.deepEqual(await host.run(firstWrong, 0x41, (5 << 20) + 3, 7), { value: null });
  })));

for (const memfd of [false, true]) {
  test(`an object let go for a new one is never read again, nor what took its place${memfd ? ' (a memfd)' : ''}`,
    { skip }, () => withStandin({ layout: 'object-wii', memfd }, (standin) => withHost(async (host) => {
      const { reads } = (await host.run(attach)).value;
      assert.equal((await host.run((q) => q.attach())).value, false);
      if (reads.way !== 'mapped') {
        // A kernel that doesn't report a memfd's release: not mapped.
        assert.ok(memfd, reads.reason);
        assert.match(reads.reason, /memfd, and this kernel does not report/);
        return;
      }
      assert.equal(await standin.ask('swap'), 'done');
      const fault = { error: 'Error', code: GAME_STOPPED, errno: badAddress.errno, systemCode: badAddress.code };
      for (const [address, byteLength] of [[0x80000000, 6], [0x90000000, 4]]) {
        const { value } = await host.run(readHex, address, byteLength);
        assert.deepEqual({ ...value, message: undefined }, { ...fault, message: undefined });
      }
      assert.deepEqual(await host.run(readBatch, ranges),
        { value: { failed: 3, results: [badAddress.errno, badAddress.errno, badAddress.errno] } });
      for (const [offset, size] of [[0, 6], [0x1fffff0, 16]]) {
        assert.deepEqual(await host.run(readWhole, offset, size),
          { value: { message: badAddress.message, code: badAddress.code } });
      }
      // A size-0 read reads nothing, and fails only as the system's does.
      assert.deepEqual(await host.run(readWhole, 0, 0), { value: '' });
      // Until the next attach, which finds the new object.
      const again = (await host.run(attach)).value;
      assert.deepEqual([again.gameCode, again.reads], ['SWAP01', { way: 'mapped' }]);
      assert.equal((await host.run((q) => q.attach(false))).value, false);
      assert.deepEqual(await host.run(readWhole, 0, 6), { value: Buffer.from('SWAP01').toString('hex') });
    })));
}

test('an object shrunk under the mapping fails the reads, and the host stands', { skip }, () =>
  withStandin({ layout: 'object-wii' }, (standin) => withHost(async (host) => {
    assert.equal((await host.run(attach)).value.reads.way, 'mapped');
    assert.equal((await host.run((q) => q.attach())).value, false);
    assert.equal(await standin.ask('truncate'), 'done');
    // Twice each: the first read finds the shrink, the next the window left.
    for (let round = 0; round < 2; round++) {
      assert.equal((await host.run(readHex, 0x80000000, 16)).value.code, GAME_STOPPED);
      assert.deepEqual(await host.run(readBatch, ranges),
        { value: { failed: 3, results: [badAddress.errno, badAddress.errno, badAddress.errno] } });
      assert.deepEqual(await host.run(readWhole, 0, 0x2000000),
        { value: { message: badAddress.message, code: badAddress.code } });
    }
    // Once it has exited, reads say so, through the mapping as by system call.
    await standin.stop();
    assert.equal((await host.run(readHex, 0x80000000, 4)).value.code, EMULATOR_GONE);
    assert.deepEqual(await host.run(readWhole, 0, 4), { value: { message: exited.message, code: exited.code } });
  })));

// In the host: a worker that attaches, then reads 16 bytes of MEM1 at each
// ask(); both answer synchronously, as host.run needs.
function startWorker(q, trackerPath) {
  const { MessageChannel, Worker, receiveMessageOnPort } = require('node:worker_threads');
  const signal = new Int32Array(new SharedArrayBuffer(8)); // asked, answered
  const { port1, port2 } = new MessageChannel();
  const answer = (answered) => {
    Atomics.wait(signal, 1, answered, 10000);
    return receiveMessageOnPort(port1)?.message;
  };
  globalThis.ask = () => {
    const answered = Atomics.load(signal, 1);
    Atomics.add(signal, 0, 1);
    Atomics.notify(signal, 0);
    return answer(answered);
  };
  globalThis.worker = new Worker(`
    const { workerData: { signal, port, trackerPath } } = require('node:worker_threads');
    const { tracker, readHex } = require(trackerPath);
    const say = (message) => {
      port.postMessage(message);
      Atomics.add(signal, 1, 1);
      Atomics.notify(signal, 1);
    };
    say(tracker.attach().reads.way);
    for (let asked = 0; ; asked = Atomics.load(signal, 0)) {
      Atomics.wait(signal, 0, asked);
      say(readHex(0x80000000, 16));
    }`, { eval: true, workerData: { signal, port: port2, trackerPath }, transferList: [port2] });
  // It must not keep the host from ending.
  globalThis.worker.unref();
  return answer(0);
}

test('an object shrunk under a read in a worker fails that read, and the host stands', { skip }, () =>
  withStandin({ layout: 'object' }, (standin) => withHost(async (host) => {
    const trackerPath = path.join(__dirname, 'fixtures', 'tracker.js');
    assert.deepEqual(await host.run(startWorker, trackerPath), { value: 'mapped' });
    assert.deepEqual(await host.run(() => globalThis.ask()), { value: patternBytes(0, 16) });
    assert.equal(await standin.ask('truncate'), 'done');
    assert.equal((await host.run(() => globalThis.ask())).value.code, GAME_STOPPED);
  })));

test("a SIGBUS not from the mapping ends the host as it would have", { skip }, () =>
  withStandin({ layout: 'object-wii' }, () => {
    const script = `const t = require(${JSON.stringify(path.join(root, 'lib', 'tracker.js'))});
      if (t.attach().reads.way !== 'mapped') process.exit(3);
      process.kill(process.pid, 'SIGBUS');
      setTimeout(() => process.exit(4), 2000);`;
    const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
    assert.deepEqual([run.status, run.signal], [null, 'SIGBUS'], run.stderr);
  }));

// In the host: two workers that read 6 bytes of MEM1 through one
// attachment without pause, counting the reads that succeed once told the
// object is gone, until told to stop.
function startReaders(q, addonPath) {
  const { Worker } = require('node:worker_threads');
  // gone, stop, then each worker's count and whether it has ended
  globalThis.flags = new Int32Array(new SharedArrayBuffer(24));
  if (q.attach() !== false) throw new Error('no stand-in found');
  for (let i = 0; i < 2; i++) {
    new Worker(`
      const { workerData: { flags, i } } = require('node:worker_threads');
      const q = require(${JSON.stringify(addonPath)});
      let read = 0;
      while (Atomics.load(flags, 1) === 0) {
        const gone = Atomics.load(flags, 0) === 1;
        try {
          q.readProcessMemory(0, 6);
          if (gone) Atomics.add(flags, 2 + i, 1);
        } catch {
          // the object let go
        }
        read += 1;
      }
      Atomics.store(flags, 4 + i, read > 0 ? 1 : 2);
      Atomics.notify(flags, 4 + i);`, { eval: true, workerData: { flags: globalThis.flags, i } }).unref();
  }
  return true;
}

test('threads reading through one attachment all fail once the object is let go', { skip }, () =>
  withStandin({ layout: 'object' }, (standin) => withHost(async (host) => {
    const addonPath = path.join(__dirname, 'fixtures', 'addon.js');
    assert.deepEqual(await host.run(startReaders, addonPath), { value: true });
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(await standin.ask('swap'), 'done');
    await host.run(() => Atomics.store(globalThis.flags, 0, 1));
    await new Promise((resolve) => setTimeout(resolve, 200));
    const succeeded = await host.run(() => {
      const { flags } = globalThis;
      Atomics.store(flags, 1, 1);
      for (const i of [0, 1]) Atomics.wait(flags, 4 + i, 0, 10000);
      return [flags[2], flags[3], flags[4], flags[5]];
    });
    // Both read, and none once the emulator had let its object go.
    assert.deepEqual(succeeded, { value: [0, 0, 1, 1] });
  })));

test('an emulator that keeps no descriptor for its object is read by system call, as before', { skip }, () =>
  withStandin({ layout: 'object-wii', closeObject: true }, () => withHost(async (host) => {
    const { reads } = (await host.run(attach)).value;
    assert.equal(reads.way, 'system-calls');
    assert.match(reads.reason, /^no descriptor of the emulator holds its guest memory's object/);
    assert.deepEqual(await host.run(readBatch, ranges), { value: { failed: 0, results: [
      patternBytes(0, 6), patternBytes(0x1fffffc, 4), '90000000'] } });
    assert.equal((await host.run((q) => q.attach())).value, false);
    assert.deepEqual(await host.run(readWhole, 0x40, 8), { value: patternBytes(0x40, 8) });
  })));

test('memory the emulator has made unreadable is never read as zeros', { skip }, async () => {
  // As the emulator closes with fastmem on: no-access memory over its views.
  const standin = await startStandin({ layout: 'object-wii', closeObject: true });
  try {
    await withHost(async (host) => {
      assert.equal((await host.run(attach)).value.reads.way, 'system-calls');
      assert.equal((await host.run((q) => q.attach())).value, false);
      assert.equal(await standin.ask('no-access'), 'done');
      assert.equal((await host.run(readHex, 0x80000000, 16)).value.code, GAME_STOPPED);
      assert.deepEqual(await host.run(readBatch, ranges.slice(0, 2)),
        { value: { failed: 2, results: [badAddress.errno, badAddress.errno] } });
      assert.deepEqual(await host.run(readWhole, 0, 16), { value: { message: badAddress.message, code: badAddress.code } });
    });
  } finally {
    await standin.stop();
  }
});

'use strict';
// Runs on Windows too, in node.exe under Wine (test/windows/node.test.js).
// Long runs leave the host's descriptors and memory flat.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { GUEST_SIZE } = require('../lib/guest');
const { skipIfEmulatorRunning, withHost, withStandin } = require('./support/processes');
const { openDescriptors } = require('./fixtures/scenarios');

// Under Wine a search costs about 15 ms (each system call a round trip to
// wineserver): a thousand there.
const ATTACHES = process.platform === 'win32' ? 1000 : 10000;

async function attachesKeepDescriptorsFlat(host, expected) {
  assert.deepEqual(await host.run((q) => q.attach(false)), { value: expected });
  const before = (await host.run(openDescriptors)).value;
  assert.deepEqual(await host.run((q, attaches, result) => {
    for (let i = 0; i < attaches; i++) if (q.attach(false) !== result) return i;
    return 'all';
  }, ATTACHES, expected), { value: 'all' });
  assert.equal((await host.run(openDescriptors)).value, before);
}

test(`${ATTACHES} attaches to the stand-in keep open descriptors flat`, () =>
  withStandin({}, () => withHost((host) => attachesKeepDescriptorsFlat(host, false))));

test(`${ATTACHES} attaches with no emulator keep open descriptors flat`, { skip: skipIfEmulatorRunning() }, () =>
  withHost((host) => attachesKeepDescriptorsFlat(host, true)));

// Resident memory after a full collection, in MiB.
function settledRss() {
  globalThis.collect ??= (require('v8').setFlagsFromString('--expose-gc'), require('vm').runInNewContext('gc'));
  globalThis.collect();
  globalThis.collect();
  return process.memoryUsage().rss / 2 ** 20;
}

// Each loop runs a tenth of its length to warm up, then whole, measured. A leak of even the
// smallest part of a read (a 16-byte block per small read, one result per
// large one) would grow resident memory by far more than these bounds,
// which leave room for the engine's and the allocator's own drift.
const loops = [
  { name: '1,000,000 16-byte reads, succeeding and failing', bound: 16, body: (q, n, guestSize) => {
    for (let i = 0; i < n / 2; i++) q.readProcessMemory((i * 4099) % (guestSize - 16), 16);
    for (let i = 0; i < n / 2; i++) try { q.readProcessMemory(guestSize + i, 16); } catch {}
  }, count: 1000000 },
  // The failing ones read a page and then meet the end of the view.
  { name: '1,000 32 MiB reads, succeeding and failing', bound: 64, body: (q, n, guestSize) => {
    for (let i = 0; i < n / 2; i++) q.readProcessMemory(0, guestSize);
    for (let i = 0; i < n / 2; i++) try { q.readProcessMemory(guestSize - 4096, guestSize); } catch {}
  }, count: 1000 },
];

const skipRss = (process.env.QUELLOR_HOST_PRELOAD
  && 'a sanitizer holds freed memory in quarantine; LeakSanitizer checks these hosts instead')
  || (process.platform === 'win32'
    && 'under Wine each read is a round trip to wineserver (about 0.1 ms), a million of them minutes; the Linux run measures these');
for (const { name, bound, body, count } of loops) {
  test(`${name} keep resident memory flat (within ${bound} MiB)`, { skip: skipRss }, (t) =>
    withStandin({}, () => withHost(async (host) => {
      assert.deepEqual(await host.run((q) => q.attach()), { value: false });
      await host.run(body, count / 10, GUEST_SIZE);
      const before = (await host.run(settledRss)).value;
      await host.run(body, count, GUEST_SIZE);
      const after = (await host.run(settledRss)).value;
      const figures = `resident ${before.toFixed(1)} MiB, then ${after.toFixed(1)} MiB`;
      t.diagnostic(figures);
      assert.ok(after - before <= bound, figures);
    })));
}

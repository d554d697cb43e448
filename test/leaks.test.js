'use strict';
// Long runs leave the host's descriptors and memory flat.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { GUEST_SIZE, OPEN_DESCRIPTORS, skipIfEmulatorRunning, withHost, withStandin } = require('./helpers');

const ATTACHES = 10000;

async function attachesKeepDescriptorsFlat(host, expected) {
  assert.deepEqual(await host.eval('q.attach(false)'), { value: expected });
  const before = (await host.eval(OPEN_DESCRIPTORS)).value;
  assert.deepEqual(await host.eval(`(() => {
    for (let i = 0; i < ${ATTACHES}; i++) if (q.attach(false) !== ${expected}) return i;
    return 'all';
  })()`), { value: 'all' });
  assert.equal((await host.eval(OPEN_DESCRIPTORS)).value, before);
}

test(`${ATTACHES} attaches to the stand-in keep open descriptors flat`, () =>
  withStandin({}, () => withHost((host) => attachesKeepDescriptorsFlat(host, false))));

test(`${ATTACHES} attaches with no emulator keep open descriptors flat`, { skip: skipIfEmulatorRunning() }, () =>
  withHost((host) => attachesKeepDescriptorsFlat(host, true)));

// Resident memory after a full collection, in MiB.
const settledRss = `(() => {
  globalThis.collect ??= (require('v8').setFlagsFromString('--expose-gc'), require('vm').runInNewContext('gc'));
  collect(); collect();
  return process.memoryUsage().rss / 2 ** 20;
})()`;

// Each loop runs a tenth of its length to warm up, then whole, measured. A leak of even the
// smallest part of a read (a 16-byte block per small read, one result per
// large one) would grow resident memory by far more than these bounds,
// which leave room for the engine's and the allocator's own drift.
const loops = [
  { name: '1,000,000 16-byte reads, succeeding and failing', bound: 16, body: (n) => `
    for (let i = 0; i < ${n / 2}; i++) q.readProcessMemory((i * 4099) % ${GUEST_SIZE - 16}, 16);
    for (let i = 0; i < ${n / 2}; i++) try { q.readProcessMemory(${GUEST_SIZE} + i, 16); } catch {}`,
  count: 1000000 },
  // The failing ones read a page and then meet the end of the view.
  { name: '1,000 32 MiB reads, succeeding and failing', bound: 64, body: (n) => `
    for (let i = 0; i < ${n / 2}; i++) q.readProcessMemory(0, ${GUEST_SIZE});
    for (let i = 0; i < ${n / 2}; i++) try { q.readProcessMemory(${GUEST_SIZE - 4096}, ${GUEST_SIZE}); } catch {}`,
  count: 1000 },
];

const skipRss = process.env.QUELLOR_HOST_PRELOAD
  && 'a sanitizer holds freed memory in quarantine; LeakSanitizer checks these hosts instead';
for (const { name, bound, body, count } of loops) {
  test(`${name} keep resident memory flat (within ${bound} MiB)`, { skip: skipRss }, (t) =>
    withStandin({}, () => withHost(async (host) => {
      assert.deepEqual(await host.eval('q.attach()'), { value: false });
      await host.eval(`(() => { ${body(count / 10)} })()`);
      const before = (await host.eval(settledRss)).value;
      await host.eval(`(() => { ${body(count)} })()`);
      const after = (await host.eval(settledRss)).value;
      const figures = `resident ${before.toFixed(1)} MiB, then ${after.toFixed(1)} MiB`;
      t.diagnostic(figures);
      assert.ok(after - before <= bound, figures);
    })));
}

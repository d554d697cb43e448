'use strict';
// Runs on Windows too, in node.exe under Wine (test/windows/node.test.js).
// The region search tells the guest memory view apart from its look-alikes.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { GUEST_SIZE } = require('../lib/guest');
const { READ_ERRORS, patternBytes, withHost, withStandin } = require('./support/processes');
const { openDescriptors, readMemory } = require('./fixtures/scenarios');

const found = [
  { layout: 'normal' },
  { layout: 'multi', why: 'the lowest of three views' },
  { layout: 'high', why: 'a view far above 4 GiB' },
  { layout: 'normal', extraMappings: 5000, why: 'thousands of regions below the view' },
  { layout: 'object', why: 'the view of its object from offset 0, on Linux above a 32 MiB view from further in' },
  { layout: 'object-wii', why: "a Wii program's object, with a 64 MiB view from further in" },
  { layout: 'reserved', why: 'a reserved, uncommitted 32 MiB view below it' },
];
for (const { why, ...options } of found) {
  test(`finds the guest memory: ${why ?? options.layout}`, () =>
    withStandin(options, () => withHost(async (host) => {
      assert.deepEqual(await host.run((q) => q.attach()), { value: false });
      assert.deepEqual(await host.run(readMemory, 0, 6), { buffer: patternBytes(0, 6) });
      assert.deepEqual(await host.run(readMemory, GUEST_SIZE - 4, 4), { buffer: patternBytes(GUEST_SIZE - 4, 4) });
    })));
}

const missed = [
  { layout: 'none' },
  { layout: 'oversize', why: 'a view of 32 MiB plus one page' },
  { layout: 'private', why: 'private memory of exactly 32 MiB' },
];
for (const { why, ...options } of missed) {
  test(`no guest memory found: ${why ?? options.layout}`, () =>
    withStandin(options, () => withHost(async (host) => {
      assert.deepEqual(await host.run((q) => q.attach()), { value: true });
      assert.deepEqual(await host.run(readMemory, 0, 6), { error: 'TypeError', message: 'attaching' });
      // Each search keeps the emulator's handle, and the next one closes it.
      const before = (await host.run(openDescriptors)).value;
      assert.deepEqual(await host.run((q) => Array.from({ length: 50 }, () => q.attach(false)).every(Boolean)),
        { value: true });
      assert.equal((await host.run(openDescriptors)).value, before);
    })));
}

test('reading past the end of the view fails whole, whether the next page is free or unreadable', async () => {
  // Wine reads reserved and no-access pages in the low area that it keeps
  // reserved for itself: there only a view above 4 GiB is followed by
  // memory that no read gets through.
  const layouts = process.platform === 'win32' ? ['high'] : ['normal', 'guard', 'high'];
  const badAddress = { error: 'Error', message: READ_ERRORS.badAddress.message };
  for (const layout of layouts) {
    await withStandin({ layout }, () => withHost(async (host) => {
      assert.deepEqual(await host.run((q) => q.attach()), { value: false });
      assert.deepEqual(await host.run(readMemory, GUEST_SIZE - 4, 8), badAddress, layout);
      assert.deepEqual(await host.run(readMemory, GUEST_SIZE, 4), badAddress, layout);
    }));
  }
});

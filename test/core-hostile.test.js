'use strict';
// Runs on Windows too, in node.exe under Wine (test/windows/node.test.js).
// Hostile arguments, in every attachment state, with and without an emulator.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { ENDS_UNREADABLE_LAYOUT, skipIfEmulatorRunning, withHost, withStandin } = require('./support/processes');

const CALLS = 100000;

// The host ends cleanly or withHost fails the test.
const fuzz = (seed, emulatorRunning) => withHost(async (host) => {
  const answer = await host.run((q, ...args) => require('./fuzz')(q, ...args), seed, CALLS, emulatorRunning);
  assert.ok('value' in answer, JSON.stringify(answer));
  const report = answer.value;
  assert.deepEqual(report.mismatches, []);
  assert.equal(report.coercions, 0, 'no argument was ever converted');
  assert.equal(report.calls, CALLS);
  return report;
});

test(`${CALLS} hostile calls with the stand-in running`, () =>
  withStandin({ layout: ENDS_UNREADABLE_LAYOUT }, async () => {
    const report = await fuzz(0x5eed, true);
    assert.ok(report.counts.bytes > 1000 && report.counts.attach > 1000, JSON.stringify(report.counts));
  }));

test(`${CALLS} hostile calls with no emulator`, { skip: skipIfEmulatorRunning() }, async () => {
  const report = await fuzz(0xbad5eed, false);
  assert.ok(report.counts.attach > 1000, JSON.stringify(report.counts));
});

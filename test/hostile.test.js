'use strict';
// Hostile arguments, in every attachment state, with and without an emulator.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');
const { exited, skipIfEmulatorRunning, spawnHost, withStandin } = require('./helpers');

const CALLS = 100000;
const fuzzer = path.join(__dirname, 'fixtures', 'fuzz.js');

async function fuzz(seed, emulatorRunning) {
  const child = spawnHost(fuzzer, [seed, CALLS, emulatorRunning ? 1 : 0]);
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  await exited(child);
  assert.equal(child.exitCode, 0, `the host ended with ${child.signalCode ?? child.exitCode}`);
  const report = JSON.parse(output);
  assert.deepEqual(report.mismatches, []);
  assert.equal(report.coercions, 0, 'no argument was ever converted');
  assert.equal(report.calls, CALLS);
  return report;
}

test(`${CALLS} hostile calls with the stand-in running`, () =>
  withStandin({}, async () => {
    const report = await fuzz(0x5eed, true);
    assert.ok(report.counts.bytes > 1000 && report.counts.attach > 1000, JSON.stringify(report.counts));
  }));

test(`${CALLS} hostile calls with no emulator`, { skip: skipIfEmulatorRunning() }, async () => {
  const report = await fuzz(0xbad5eed, false);
  assert.ok(report.counts.attach > 1000, JSON.stringify(report.counts));
});

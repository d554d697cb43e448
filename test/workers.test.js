'use strict';
// One attachment for the whole host process, shared by its worker threads.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');
const { exited, hostEnvironment, startLineProcess, withStandin } = require('../tools/processes');

// Runs test/fixtures/threads.js as a host and gives its output's lines once
// it has ended.
async function runThreadsHost(...args) {
  const host = startLineProcess(process.execPath, [path.join(__dirname, 'fixtures', 'threads.js'), ...args],
    { env: hostEnvironment() });
  const lines = [];
  try {
    for (;;) lines.push(await host.nextLine());
  } catch {
    // its output has closed
  }
  await exited(host.child);
  return { lines, exitCode: host.child.exitCode };
}

test('the main thread and workers attach and read at once, every byte right', () =>
  withStandin({}, async () => {
    const workers = 5;
    const rounds = 4000;
    const { lines, exitCode } = await runThreadsHost(String(workers), String(rounds));
    assert.equal(exitCode, 0, lines.join('\n'));
    assert.equal(lines.pop(), 'done');
    const tallies = lines.map((line) => JSON.parse(line));
    assert.equal(tallies.length, workers + 1);
    for (const tally of tallies) {
      assert.deepEqual({ ...tally, attaches: undefined },
        { attaches: undefined, reads: rounds, wrongBytes: 0, failures: [] });
    }
    assert.ok(tallies.filter((tally) => tally.attaches > 0).length >= 3);
  }));

test('an attachment made in a worker that has ended serves the main thread', () =>
  withStandin({}, async () => {
    const { lines, exitCode } = await runThreadsHost('handoff');
    assert.equal(exitCode, 0, lines.join('\n'));
    assert.deepEqual(lines, ['false', 'GQLE01']);
  }));

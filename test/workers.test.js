'use strict';
// One attachment for the whole host process, shared by its worker threads.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { test } = require('node:test');
const { exited, hostEnvironment, track, withStandin } = require('../tools/processes');

// Runs test/fixtures/threads.js as a host and gives its output's lines once
// it has ended.
async function runThreadsHost(...args) {
  const child = track(spawn(process.execPath, [path.join(__dirname, 'fixtures', 'threads.js'), ...args],
    { stdio: ['ignore', 'pipe', 'inherit'], env: hostEnvironment() }));
  const lines = [];
  for await (const line of readline.createInterface({ input: child.stdout })) lines.push(line);
  await exited(child);
  return { lines, exitCode: child.exitCode };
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

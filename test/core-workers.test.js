'use strict';
// Runs on Windows too, in node.exe under Wine (test/windows/node.test.js).
// One attachment for the whole host process, shared by its worker threads,
// and the lock that guards it.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');
const { READ_ERRORS, exited, hostEnvironment, startLineProcess, withStandin } = require('./support/processes');

// A host that hangs is killed after this long: far beyond the slowest run
// seen, about 50 s in node.exe under Wine, whose server makes every read of
// the six threads itself, one at a time.
const HOST_TIMEOUT_MS = 300000;
// Far beyond a prompt exit (well under a second), far below the 30 s and
// more that starved worker threads could hold it, or workers whose loops
// call a read and nothing else.
const EXIT_BOUND_MS = 10000;

// Runs test/fixtures/threads.js as a host (with nodeArgs before it) and
// gives its output's lines, the time each came and the time the host ended,
// once it has ended. With exitBoundMs, a host that prints "exiting" is
// killed that long after, if it is still there.
async function runThreadsHost(args, { nodeArgs = [], env, exitBoundMs } = {}) {
  const host = startLineProcess(process.execPath, [...nodeArgs, path.join(__dirname, 'fixtures', 'threads.js'), ...args],
    { env: hostEnvironment(env) });
  const kill = () => host.child.kill('SIGKILL');
  const watchdog = setTimeout(kill, HOST_TIMEOUT_MS);
  let exitWatchdog;
  const lines = [];
  const lineTimes = [];
  try {
    for (;;) {
      lines.push(await host.nextLine());
      lineTimes.push(performance.now());
      if (exitBoundMs !== undefined && lines.at(-1) === 'exiting') exitWatchdog = setTimeout(kill, exitBoundMs);
    }
  } catch {
    // its output has closed
  }
  await exited(host.child);
  clearTimeout(watchdog);
  clearTimeout(exitWatchdog);
  const { exitCode, signalCode } = host.child;
  return { lines, lineTimes, endTime: performance.now(), exitCode, status: `${signalCode ?? `status ${exitCode}`}` };
}

test('the main thread and workers attach and read at once, every byte right', () =>
  withStandin({}, async () => {
    const workers = 5;
    const rounds = 4000;
    const { lines, exitCode } = await runThreadsHost([String(workers), String(rounds)]);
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
    const { lines, exitCode } = await runThreadsHost(['handoff']);
    assert.equal(exitCode, 0, lines.join('\n'));
    assert.deepEqual(lines, ['false', 'GQLE01']);
  }));

test('a result transferred from a worker outlives the worker: collected after it has ended', () =>
  withStandin({}, async () => {
    const { lines, status } = await runThreadsHost(['transfer', '20'], { nodeArgs: ['--expose-gc'] });
    assert.equal(status, 'status 0', lines.join('\n'));
    assert.deepEqual(lines, ['done']);
  }));

test('a small read is not held behind other threads\' 32 MiB reads, and exit is prompt', (t) =>
  withStandin({}, async () => {
    // process.exit() leaves the running workers' engine heaps to the
    // system: LeakSanitizer would report Node's own memory.
    const env = { ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':') };
    const { lines, lineTimes, endTime, status } = await runThreadsHost(['contention', '4'], { env, exitBoundMs: EXIT_BOUND_MS });
    assert.equal(lines[1], 'exiting', lines.join('\n'));
    const { smallMs, largeMs } = JSON.parse(lines[0]);
    const exitMs = endTime - lineTimes[1];
    const figures = `small reads ${JSON.stringify(smallMs)} ms, large ${JSON.stringify(largeMs)} ms, exit ${exitMs} ms`;
    assert.equal(status, 'status 0', figures);
    // A small read that waited behind even one large read would take about
    // as long as a large read. process.exit() waits for each worker's read
    // in progress, and for nothing else of the add-on's.
    assert.ok(smallMs.median < largeMs.median / 20, figures);
    // Wine's server makes every ReadProcessMemory itself, one request at a
    // time, so there a small read may wait for part of a large one.
    if (process.platform !== 'win32') assert.ok(smallMs.max < largeMs.median, figures);
    assert.ok(exitMs < EXIT_BOUND_MS, figures);
    t.diagnostic(figures);
  }));

test('a debugger paused on an exception the add-on throws can attach and read from there', () =>
  withStandin({}, async () => {
    const { lines, status } = await runThreadsHost(['pause']);
    assert.equal(status, 'status 0', `the host hung or failed: ${lines.join('\n')}`);
    const seen = { attach: false, gameCode: 'GQLE01' };
    assert.deepEqual(JSON.parse(lines[0]), {
      thrown: [READ_ERRORS.invalidArgument.message, 'address must be a number', 'attaching'],
      pauses: [seen, seen, seen],
    });
  }));

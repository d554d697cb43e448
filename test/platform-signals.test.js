'use strict';
// A signal that interrupts a system call of a read or a search is retried
// past, never taken as the emulator having exited.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { withHost, withStandin } = require('./support/processes');

// The CPU profiler signals the script thread every 50 µs, mostly while it
// is inside the add-on.
test('under the CPU profiler\'s signals every read and every search succeeds', {
  skip: process.platform === 'win32' && 'Windows has no signals to interrupt a system call',
}, () => withStandin({}, () => withHost(async (host) => {
  const { value: tally } = await host.run((q, loopMs) => {
    if (q.attach() !== false) return 'no stand-in found';
    const session = new (require('node:inspector').Session)();
    session.connect();
    session.post('Profiler.enable');
    session.post('Profiler.setSamplingInterval', { interval: 50 });
    session.post('Profiler.start');
    const failures = [];
    let reads = 0;
    let searches = 0;
    for (const end = Date.now() + loopMs; Date.now() < end; reads++) {
      try {
        q.readProcessMemory(0, 6);
      } catch (error) {
        failures.push(`read: ${error.message}`);
      }
    }
    for (const end = Date.now() + loopMs; Date.now() < end; searches++) {
      const result = q.attach(false);
      if (result !== false) failures.push(`attach(false) gave ${result}`);
    }
    session.post('Profiler.stop');
    session.disconnect();
    // Thousands of searches a second here, each many interrupted calls: a
    // hundred show the loop ran.
    return { failures: [...new Set(failures)], failed: failures.length, ran: reads > 1000 && searches > 100 };
  }, 1000);
  assert.deepEqual(tally, { failures: [], failed: 0, ran: true });
})));

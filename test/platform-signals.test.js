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
    // A search that attaches maps the emulator's memory object, and letting
    // the last one go waits out the kernel's teardown of its release watch
    // (about 13 ms): tens of searches a second, each many interrupted calls.
    return { failures: [...new Set(failures)], failed: failures.length, ran: reads > 1000 && searches > 20 };
  }, 1000);
  assert.deepEqual(tally, { failures: [], failed: 0, ran: true });
})));

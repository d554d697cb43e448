'use strict';
// A handle never reads a process other than the one it opened, even one
// that has been given the same PID.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { test } = require('node:test');
const { startStandin, withHost } = require('./support/processes');
const { readGameCode, readMemory } = require('./fixtures/scenarios');

const lastPid = '/proc/sys/kernel/ns_last_pid';
let skip = false;
try {
  fs.accessSync(lastPid, fs.constants.W_OK);
} catch {
  skip = `needs root to set ${lastPid}`;
}

// Starts a stand-in that gets the given PID, retrying while other processes
// take it first.
async function standinWithPid(pid, options) {
  for (let tries = 0; tries < 50; tries++) {
    fs.writeFileSync(lastPid, String(pid - 1));
    const standin = await startStandin(options);
    if (standin.pid === pid) return standin;
    await standin.stop();
  }
  throw new Error(`PID ${pid} could not be had`);
}

test('reads through a handle whose process has exited fail, whoever has its PID now', { skip }, () =>
  withHost(async (host) => {
    const original = await startStandin({ gameCode: 'ORIGNL' });
    assert.deepEqual(await host.run((q) => q.attach()), { value: false });
    await original.kill();

    const impostor = await standinWithPid(original.pid, { gameCode: 'IMPOST' });
    try {
      for (const size of [6, 0]) {
        assert.deepEqual(await host.run(readMemory, 0, size),
          { error: 'Error', message: 'No such process' });
      }
      // A new search opens the new process.
      assert.deepEqual(await host.run((q) => q.attach(false)), { value: false });
      assert.deepEqual(await host.run(readGameCode), { value: 'IMPOST' });
    } finally {
      await impostor.stop();
    }
  }));

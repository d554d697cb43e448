'use strict';
// The idle processes that tests start are reaped when they stop, even where
// PID 1 reaps nothing: node, under unshare --pid --fork --mount-proc npm test.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { test } = require('node:test');

const skip = process.getuid() !== 0 && 'needs root, to start a PID namespace of its own (unshare --pid)';

test('stopped idle processes leave no zombies, with node as PID 1', { skip }, () => {
  const script = `
    const fs = require('node:fs');
    const { startIdleProcesses } = require(${JSON.stringify(path.join(__dirname, 'support', 'processes'))});
    const state = (pid) => {
      try {
        const stat = fs.readFileSync('/proc/' + pid + '/stat', 'utf8');
        return stat[stat.lastIndexOf(')') + 2];
      } catch {
        return null;
      }
    };
    (async () => {
      const idle = await startIdleProcesses(50);
      await idle.stop();
      const zombies = fs.readdirSync('/proc').filter((name) => /^\\d+$/.test(name) && state(name) === 'Z');
      console.log(JSON.stringify({ pid: process.pid, zombies: zombies.length }));
    })();`;
  const result = spawnSync('unshare', ['--pid', '--fork', '--mount-proc', process.execPath, '-e', script],
    { encoding: 'utf8', timeout: 60000 });
  assert.equal(result.status, 0, `${result.error ?? ''}${result.stderr}`);
  assert.deepEqual(JSON.parse(result.stdout), { pid: 1, zombies: 0 });
});

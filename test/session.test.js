'use strict';
// Runs on Windows too, in node.exe under Wine (test/windows/node.test.js).
// quellor/guest's session against the stand-in: started before any
// emulator, it attaches, hears the emulator go and a new one come, with
// its game code; close() lets the script end. Each session runs in a
// script of its own, which prints its events as JSON lines.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { test } = require('node:test');
const {
  READ_ERRORS, exited, root, skipIfEmulatorRunning, startLineProcess, startStandin,
} = require('../tools/processes');

// A script that starts a session with these options and prints each event;
// once its input closes, it closes the session and so should end by itself.
function startSessionScript(options) {
  const script = `
    const { session } = require(${JSON.stringify(path.join(root, 'lib', 'guest.js'))});
    const say = (...event) => console.log(JSON.stringify(event));
    const s = session(${JSON.stringify(options)});
    let ticks = 0;
    s.on('attach', (status) => { ticks = 0; say('attach', status.pid, status.gameCode, s.attached); });
    s.on('game', (gameCode, previous) => say('game', gameCode, previous ?? null));
    s.on('detach', ({ pid, reason, error }) => say('detach', pid, error.code, typeof reason, s.attached));
    s.on('tick', () => { if (++ticks === 3) say('ticks'); });
    process.stdin.on('end', () => s.close()).resume();
    say('started');`;
  return startLineProcess(process.execPath, ['-e', script]);
}

const event = async (script) => JSON.parse(await script.nextLine());

test('a session waits for the emulator, hears it go and a new one come, and its game code change', { skip: skipIfEmulatorRunning() },
  async () => {
    const script = startSessionScript({ intervalMs: 20 });
    let standin;
    try {
      assert.deepEqual(await event(script), ['started']);
      standin = await startStandin();
      assert.deepEqual(await event(script), ['attach', standin.pid, 'GQLE01', true]);
      assert.deepEqual(await event(script), ['game', 'GQLE01', null]);
      assert.deepEqual(await event(script), ['ticks']);
      await standin.kill();
      assert.deepEqual(await event(script), ['detach', standin.pid, READ_ERRORS.exited.code, 'string', false]);
      standin = await startStandin({ gameCode: 'GQLP02' });
      assert.deepEqual(await event(script), ['attach', standin.pid, 'GQLP02', true]);
      assert.deepEqual(await event(script), ['game', 'GQLP02', 'GQLE01']);
      assert.deepEqual(await event(script), ['ticks']);
      await standin.stop();
      const [name, pid] = await event(script);
      assert.deepEqual([name, pid], ['detach', standin.pid]);
      // The same game again: attached, and no game event.
      standin = await startStandin({ gameCode: 'GQLP02' });
      assert.deepEqual(await event(script), ['attach', standin.pid, 'GQLP02', true]);
      assert.deepEqual(await event(script), ['ticks']);
    } finally {
      await standin?.stop();
      // close() stops its timer: the script ends by itself.
      const ended = script.stop();
      const timer = setTimeout(() => script.kill(), 5000);
      await ended;
      clearTimeout(timer);
      assert.equal(script.child.exitCode, 0, 'the script ended once the session was closed');
    }
  });

test('a session with a pid attaches to that emulator alone', { skip: skipIfEmulatorRunning() }, async () => {
  const first = await startStandin();
  const second = await startStandin({ gameCode: 'GQLJ03' });
  const script = startSessionScript({ pid: second.pid, intervalMs: 20 });
  try {
    assert.deepEqual(await event(script), ['started']);
    assert.deepEqual(await event(script), ['attach', second.pid, 'GQLJ03', true]);
    assert.deepEqual((await event(script)).slice(0, 2), ['game', 'GQLJ03']);
    assert.deepEqual(await event(script), ['ticks']);
    await second.kill();
    assert.deepEqual((await event(script)).slice(0, 3), ['detach', second.pid, READ_ERRORS.exited.code]);
    const next = await Promise.race([event(script), new Promise((resolve) => { setTimeout(resolve, 500, 'nothing'); })]);
    assert.equal(next, 'nothing', 'it does not take the other emulator');
  } finally {
    await first.stop();
    await second.stop();
    await script.stop();
    await exited(script.child);
  }
});

test('a session is refused while another holds the attachment, and a pid it could never attach is refused at once', () => {
  const script = `
    const { session } = require(${JSON.stringify(path.join(root, 'lib', 'guest.js'))});
    const outcome = (options) => { try { return session(options); } catch (e) { return e.code ?? e.name; } };
    const first = session({ intervalMs: 1000 });
    const refused = outcome({ intervalMs: 1000 });
    first.close();
    const after = outcome({ intervalMs: 1000 });
    after.close();
    console.log(JSON.stringify([refused, typeof after, outcome({ pid: 2 ** 32 }), outcome({ pid: 0 })]));`;
  const { status, stdout, stderr } = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 10000 });
  assert.equal(status, 0, stderr);
  assert.deepEqual(JSON.parse(stdout), ['ERR_SESSION_OPEN', 'object', 'RangeError', 'RangeError']);
});

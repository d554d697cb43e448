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
  exited, root, skipIfEmulatorRunning, startLineProcess, startStandin, startStandinsListedInOrder,
} = require('./support/processes');

// A script that starts a session with these options and prints each event;
// once its input closes, it closes the session and so should end by itself.
function startSessionScript(options) {
  const script = `
    const { session } = require(${JSON.stringify(path.join(root, 'lib', 'guest.js'))});
    const say = (...event) => console.log(JSON.stringify(event));
    const s = session(${JSON.stringify(options)});
    let ticks = 0;
    s.on('attach', (status) => { ticks = 0; say('attach', status.pid, status.gameCode, s.attached); });
    s.on('game', (gameCode, previous, disc) => say('game', gameCode, previous ?? null, disc, s.disc === disc));
    s.on('detach', ({ pid, reason, code }) => say('detach', pid, code, reason, s.attached));
    s.on('waiting', ({ attached, pid, reason, code }) => say('waiting', attached, pid, code, reason));
    s.on('tick', () => { if (++ticks === 3) say('ticks'); });
    process.stdin.on('end', () => s.close()).resume();
    say('started');`;
  return startLineProcess(process.execPath, ['-e', script]);
}

// The script's next event; 'waiting' ones only when asked for, since a
// session may wait a while for any emulator's memory to be there (Wine is
// slow to show a new process's views).
async function event(script, { waiting = false } = {}) {
  for (;;) {
    const next = JSON.parse(await script.nextLine());
    if (waiting || next[0] !== 'waiting') return next;
  }
}
const noEmulator = process.platform === 'win32'
  ? 'perhaps no emulator (Dolphin.exe) is running; perhaps it runs as another user or elevated: run this as the same '
    + 'user, or as administrator; perhaps no game is started, so it holds no guest memory yet'
  : 'no emulator (Dolphin.exe, dolphin-emu) is running';

test('a session waits for the emulator, hears it go and a new one come, and its game code change', { skip: skipIfEmulatorRunning() },
  async () => {
    const script = startSessionScript({ intervalMs: 20 });
    let standin;
    try {
      assert.deepEqual(await event(script), ['started']);
      assert.deepEqual(await event(script, { waiting: true }), ['waiting', false, null, 'ERR_NO_EMULATOR', noEmulator]);
      standin = await startStandin();
      assert.deepEqual(await event(script), ['attach', standin.pid, 'GQLE01', true]);
      assert.deepEqual(await event(script),
        ['game', 'GQLE01', null, { gameId: 'GQLE', maker: '01', discNumber: 0, revision: 0 }, true]);
      assert.deepEqual(await event(script), ['ticks']);
      await standin.kill();
      assert.deepEqual(await event(script),
        ['detach', standin.pid, 'ERR_EMULATOR_GONE', 'the emulator has closed', false]);
      standin = await startStandin({ gameCode: 'GQLP02', discNumber: 1, revision: 2 });
      assert.deepEqual(await event(script), ['attach', standin.pid, 'GQLP02', true]);
      assert.deepEqual(await event(script),
        ['game', 'GQLP02', 'GQLE01', { gameId: 'GQLP', maker: '02', discNumber: 1, revision: 2 }, true]);
      assert.deepEqual(await event(script), ['ticks']);
      await standin.stop();
      const [name, pid] = await event(script);
      assert.deepEqual([name, pid], ['detach', standin.pid]);
      // The same game again: attached, and no game event.
      standin = await startStandin({ gameCode: 'GQLP02', discNumber: 1, revision: 2 });
      assert.deepEqual(await event(script), ['attach', standin.pid, 'GQLP02', true]);
      assert.deepEqual(await event(script), ['ticks']);
      // Its other disc, and then no game code written yet, are other games.
      for (const [options, code, previous, disc] of [
        [{ gameCode: 'GQLP02', discNumber: 0, revision: 2 }, 'GQLP02', 'GQLP02',
          { gameId: 'GQLP', maker: '02', discNumber: 0, revision: 2 }],
        [{ gameCode: '', discNumber: 0, revision: 2 }, '', 'GQLP02', null],
      ]) {
        await standin.stop();
        assert.deepEqual((await event(script))[0], 'detach');
        standin = await startStandin(options);
        assert.deepEqual(await event(script), ['attach', standin.pid, code, true]);
        assert.deepEqual(await event(script), ['game', code, previous, disc, true]);
      }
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
    assert.deepEqual((await event(script)).slice(0, 3), ['detach', second.pid, 'ERR_EMULATOR_GONE']);
    const next = await Promise.race([event(script), new Promise((resolve) => { setTimeout(resolve, 500, 'nothing'); })]);
    assert.equal(next, 'nothing', 'it does not take the other emulator');
  } finally {
    await first.stop();
    await second.stop();
    await script.stop();
    await exited(script.child);
  }
});

test('a session is refused while another holds the attachment, and a pid or interval it could never use is refused at once', () => {
  const script = `
    const { session } = require(${JSON.stringify(path.join(root, 'lib', 'guest.js'))});
    const outcome = (options) => { try { return session(options); } catch (e) { return e.code ?? e.name; } };
    const first = session({ intervalMs: 1000 });
    const refused = outcome({ intervalMs: 1000 });
    first.close();
    const after = outcome({ intervalMs: 1000 });
    after.close();
    // Node's timers take a fraction of a millisecond.
    const fractional = outcome({ intervalMs: 1000 / 60 });
    fractional.close();
    console.log(JSON.stringify([refused, typeof after, typeof fractional, outcome({ pid: 2 ** 32 }), outcome({ pid: 0 }),
      outcome({ intervalMs: 0.5 }), outcome({ intervalMs: '16' }), outcome({ intervalMs: NaN })]));`;
  const { status, stdout, stderr } = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 10000 });
  assert.equal(status, 0, stderr);
  assert.deepEqual(JSON.parse(stdout),
    ['ERR_SESSION_OPEN', 'object', 'object', 'RangeError', 'RangeError', 'RangeError', 'RangeError', 'RangeError']);
});

test('a session waits for the first emulator that runs a game, and says why it waits as the reason changes', {
  skip: skipIfEmulatorRunning(),
}, async () => {
  const script = startSessionScript({ intervalMs: 1000 / 60 });
  const standins = [];
  try {
    assert.deepEqual(await event(script), ['started']);
    assert.deepEqual(await event(script, { waiting: true }), ['waiting', false, null, 'ERR_NO_EMULATOR', noEmulator]);
    standins.push(...await startStandinsListedInOrder([{ layout: 'none' }]));
    // A search that ran as the stand-in started may not have seen it, and
    // the reason, worked out after, may: the code tells which it waits for.
    let next;
    do next = await event(script, { waiting: true }); while (next[3] === 'ERR_NO_EMULATOR');
    const [name, attached, pid, code] = next;
    assert.deepEqual([name, attached, pid, code], ['waiting', false, standins[0].pid, 'ERR_NO_GAME']);
    // Listed after the idle one, it is taken all the same.
    standins.push(...await startStandinsListedInOrder([{ gameCode: 'GQLJ03' }]));
    assert.deepEqual(await event(script), ['attach', standins[1].pid, 'GQLJ03', true]);
  } finally {
    await Promise.all(standins.map((standin) => standin.stop()));
    await script.stop();
    await exited(script.child);
  }
});

// A script that runs body (source, called with session, say and the path of
// lib/guest.js) in a process of its own: its lines, as JSON.
function runSessionScript(body, timeout = 20000) {
  const script = `
    const { session } = require(${JSON.stringify(path.join(root, 'lib', 'guest.js'))});
    const say = (...event) => console.log(JSON.stringify(event));
    (${body})(session, say, ${JSON.stringify(path.join(root, 'lib', 'guest.js'))});`;
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout });
  assert.equal(run.status, 0, run.stderr);
  return run.stdout.trim().split('\n').map((line) => JSON.parse(line));
}

test('a waiting session searches less and less often, and works out no reason nobody listens for', {
  skip: skipIfEmulatorRunning(),
}, () => {
  const [[ticks, searches, built, events]] = runSessionScript(((session, say) => {
    const s = session({ intervalMs: 5 });
    const statuses = [];
    const attach = s.tracker.attach;
    s.tracker.attach = (options) => {
      const status = attach(options);
      statuses.push(status);
      return status;
    };
    let ticks = 0;
    const counter = setInterval(() => { ticks += 1; }, 5);
    setTimeout(() => {
      const searchesBefore = statuses.length;
      // Read only by a listener: a status whose reason has been worked out
      // holds it as a value.
      const built = statuses
        .filter((status) => Object.getOwnPropertyDescriptor(status, 'reason')?.get === undefined).length;
      const events = [];
      s.on('waiting', (status) => events.push(status.code));
      setTimeout(() => {
        s.close();
        clearInterval(counter);
        say(ticks, searchesBefore, built, events);
      }, 1100);
    }, 1000);
  }).toString());
  // At its interval it would search on every tick; backing off to a
  // second, a handful of times in one.
  assert.ok(ticks > 40, `${ticks} ticks`);
  assert.ok(searches <= 12, `${searches} searches in ${ticks} ticks`);
  assert.equal(built, 0);
  assert.deepEqual(events, ['ERR_NO_EMULATOR']);
});

test('one session per process: a worker\'s and the main thread\'s refuse each other, and a worker that ends gives its up', () => {
  const [[outcomes]] = runSessionScript(((session, say, guest) => {
    const { Worker } = require('node:worker_threads');
    const outcome = () => {
      try {
        session({ intervalMs: 1000 }).close();
        return 'opened';
      } catch (error) {
        return error.code;
      }
    };
    const worker = new Worker(`
      const { parentPort } = require('node:worker_threads');
      const { session } = require(${JSON.stringify(guest)});
      let s;
      parentPort.on('message', (what) => {
        if (what === 'open') {
          try { s = session({ intervalMs: 1000 }); parentPort.postMessage('opened'); } catch (e) { parentPort.postMessage(e.code); }
        }
        if (what === 'close') { s.close(); parentPort.postMessage('closed'); }
        if (what === 'end') process.exit(0);
      });`, { eval: true });
    const ask = (what) => new Promise((resolve) => { worker.once('message', resolve); worker.postMessage(what); });
    (async () => {
      const outcomes = [];
      outcomes.push(await ask('open'), outcome());
      outcomes.push(await ask('close'));
      // Closed twice, a session gives up no claim but its own.
      const first = session({ intervalMs: 1000 });
      first.close();
      const second = session({ intervalMs: 1000 });
      first.close();
      outcomes.push(outcome(), await ask('open'));
      second.close();
      outcomes.push(await ask('open'));
      // Ended with its session open, the worker lets it go.
      await new Promise((resolve) => { worker.once('exit', resolve); worker.postMessage('end'); });
      outcomes.push(outcome());
      say(outcomes);
    })();
  }).toString());
  assert.deepEqual(outcomes, ['opened', 'ERR_SESSION_OPEN', 'closed', 'ERR_SESSION_OPEN', 'ERR_SESSION_OPEN', 'opened',
    'opened']);
});

test('a session out of descriptors stays alive, says why it waits, and attaches once they are free', {
  skip: process.platform === 'win32' && 'Windows opens no file to search',
}, async () => {
  const standin = await startStandin();
  try {
    const lines = runSessionScript(((session, say) => {
      const fs = require('node:fs');
      const s = session({ intervalMs: 10 });
      const held = [];
      s.on('attach', (status) => {
        say('attach', status.pid);
        s.close();
      });
      s.on('waiting', ({ code, reason }) => {
        say('waiting', code, reason);
        held.forEach((fd) => fs.closeSync(fd));
      });
      try {
        for (;;) held.push(fs.openSync('/dev/null', 'r'));
      } catch {
        // Every descriptor is taken.
      }
    }).toString());
    assert.deepEqual(lines, [
      ['waiting', 'EMFILE', 'the search could not open the files it reads: EMFILE: too many open files'],
      ['attach', standin.pid],
    ]);
  } finally {
    await standin.stop();
  }
});

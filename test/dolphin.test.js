'use strict';
// The real emulator (Debian's dolphin-emu), as a user runs it: headless,
// with a fresh user folder, on a small program of ours (support/dol.js). A
// host polls attach(false) from before the emulator starts and, once
// attached, only reads: the program's bytes, the game code it writes, a
// counter it keeps moving; then the normal close, and a restart.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { setTimeout: sleep } = require('node:timers/promises');
const { MIRRORS } = require('../lib/guest');
const { HEADER_BYTES, PROGRAM_ADDRESS, testProgram } = require('./support/dol');
const { dolphinSkipReason, emulatorVersion, startDolphin } = require('./support/dolphin');
const { skipIfEmulatorRunning, withHost } = require('./support/processes');

const skip = dolphinSkipReason() || skipIfEmulatorRunning();

// Words the program stores near the start, in the middle and at the very
// end of the 32 MiB, and where it keeps its counter.
const MARKERS = [[0x10000, 0x51E11001], [0x1000000, 0x51E11002], [0x1FFFFFC, 0x51E11003]];
const COUNTER_OFFSET = 0x10100;
const program = (gameCode, wii) => testProgram({ gameCode, markers: MARKERS, counterOffset: COUNTER_OFFSET, wii });
const TEXT_OFFSET = PROGRAM_ADDRESS - MIRRORS.cached;

// How long the program may take to appear once attached, and how long a
// search from launch may take, generously: both take well under a second.
const PROGRAM_TIMEOUT_MS = 3000;
const ATTACH_TIMEOUT_MS = 15000;

// Runs in the host: attach(false) every millisecond until it succeeds.
function pollAttach(q, timeoutMs) {
  const pause = new Int32Array(new SharedArrayBuffer(4));
  const startedAt = Date.now();
  let attempts = 0;
  while (Date.now() - startedAt < timeoutMs) {
    attempts++;
    if (q.attach(false) === false) return { startedAt, attachedAt: Date.now(), attempts };
    Atomics.wait(pause, 0, 0, 1);
  }
  return { startedAt, attachedAt: null, attempts };
}

// Runs in the host: reads the game code, attaching no more, until it is
// the one expected or the time is up; gives the last bytes read.
function awaitGameCode(q, gameCode, timeoutMs) {
  const pause = new Int32Array(new SharedArrayBuffer(4));
  const startedAt = Date.now();
  let bytes;
  do {
    bytes = Buffer.from(q.readProcessMemory(0, 6));
    if (bytes.toString('latin1') === gameCode) break;
    Atomics.wait(pause, 0, 0, 1);
  } while (Date.now() - startedAt < timeoutMs);
  return { gameCode: bytes.toString('latin1'), hex: bytes.toString('hex'), waitedMs: Date.now() - startedAt };
}

// Runs in the host: reads the game code in a tight loop until well after
// the process is gone; gives each run of like outcomes in order.
function readThroughClose(q, gameCode, timeoutMs) {
  const runs = [];
  const startedAt = Date.now();
  let gone = 0;
  while (gone < 100 && Date.now() - startedAt < timeoutMs) {
    let outcome;
    try {
      const bytes = Buffer.from(q.readProcessMemory(0, 6));
      outcome = bytes.toString('latin1') === gameCode ? 'game code' : `bytes ${bytes.toString('hex')}`;
    } catch (error) {
      outcome = error.code ?? error.message;
    }
    if (outcome === 'ESRCH') gone++;
    const last = runs[runs.length - 1];
    if (last?.outcome === outcome) last.count++;
    else runs.push({ outcome, count: 1, atMs: Date.now() - startedAt });
  }
  return runs;
}

const said = (dolphin) => (dolphin.output() ? `; the emulator said:\n${dolphin.output()}` : '');

const readWord = (q, offset) => new DataView(q.readProcessMemory(offset, 4)).getUint32(0);

// Starts the emulator while the host polls, and waits for the attach.
async function launchPolled(host, dol, settings) {
  // The host is up, and nothing is there to find yet.
  assert.deepEqual(await host.run((q) => q.attach(false)), { value: true }, 'no emulator before the launch');
  const polling = host.run(pollAttach, ATTACH_TIMEOUT_MS);
  // The host's loop is under way long before this.
  await sleep(100);
  const dolphin = startDolphin(dol, { settings });
  try {
    return { dolphin, poll: (await polling).value };
  } catch (error) {
    await dolphin.stop();
    throw error;
  }
}

// What users read of the running program, through the attach made at
// launch: the game code, the program's own text, the markers, the counter.
async function checkProgram(host, dolphin, dol, gameCode) {
  const seen = (await host.run(awaitGameCode, gameCode, PROGRAM_TIMEOUT_MS)).value;
  assert.equal(seen.gameCode, gameCode,
    `game code after ${seen.waitedMs} ms of reads: ${seen.hex}${said(dolphin)}`);
  const text = dol.subarray(HEADER_BYTES);
  assert.deepEqual(await host.run((q, o, n) => q.readProcessMemory(o, n), TEXT_OFFSET, text.length),
    { buffer: text.toString('hex') }, 'the program where the emulator loaded it');
  for (const [offset, word] of MARKERS) {
    assert.deepEqual(await host.run(readWord, offset), { value: word }, `the word at 0x${offset.toString(16)}`);
  }
  const first = (await host.run(readWord, COUNTER_OFFSET)).value;
  await sleep(20);
  const second = (await host.run(readWord, COUNTER_OFFSET)).value;
  assert.ok(second > first, `the counter moves: ${first}, then ${second}`);
  return { waitedMs: seen.waitedMs, counter: [first, second] };
}

function assertAttachedFromLaunch(poll, dolphin) {
  assert.ok(poll.startedAt <= dolphin.spawnedAt, 'the host polled before the emulator started');
  assert.ok(poll.attachedAt !== null, `no attach in ${ATTACH_TIMEOUT_MS} ms${said(dolphin)}`);
}

// The figures of a launch, in the test's output.
const describeLaunch = (poll, dolphin, seen) => `attached ${poll.attachedAt - dolphin.spawnedAt} ms after the `
  + `spawn (attempt ${poll.attempts}), program seen ${seen.waitedMs} ms later, counter ${seen.counter.join(' -> ')}`;

test('a GameCube program, attached from launch: its bytes, game code and counter; the close; '
  + 'a Wii program started next is found', { skip }, (t) => withHost(async (host) => {
  t.diagnostic(emulatorVersion());
  const gameCube = program('QLRG01', false);
  const { dolphin, poll } = await launchPolled(host, gameCube, []);
  try {
    assertAttachedFromLaunch(poll, dolphin);
    t.diagnostic(`GameCube: ${describeLaunch(poll, dolphin, await checkProgram(host, dolphin, gameCube, 'QLRG01'))}`);

    // The normal close: the emulator unmaps its memory, then exits.
    const reading = host.run(readThroughClose, 'QLRG01', 20000);
    await sleep(100);
    const closing = dolphin.stop();
    const runs = (await reading).value;
    assert.deepEqual(runs.map((run) => run.outcome), ['game code', 'EFAULT', 'ESRCH'], JSON.stringify(runs));
    const { closeMs, exitCode, killed } = await closing;
    assert.equal(killed, false, 'it ends on SIGTERM');
    assert.equal(exitCode, 0);
    t.diagnostic(`close: ${runs.map((run) => `${run.outcome} from ${run.atMs} ms (${run.count} reads)`).join(', ')}; `
      + `ended ${closeMs} ms after SIGTERM`);
  } finally {
    await dolphin.stop();
  }

  // A new emulator process, with another game code: attach(false) finds it.
  const wii = program('QLRW01', true);
  const restart = await launchPolled(host, wii, []);
  try {
    assert.notEqual(restart.dolphin.pid, dolphin.pid);
    assertAttachedFromLaunch(restart.poll, restart.dolphin);
    const seen = await checkProgram(host, restart.dolphin, wii, 'QLRW01');
    t.diagnostic(`Wii, restarted: ${describeLaunch(restart.poll, restart.dolphin, seen)}`);
  } finally {
    await restart.dolphin.stop();
  }
}));

// The CPU emulations users switch between: each keeps the same guest
// memory, though only the JIT with fastmem maps it into its big arena.
const CONFIGURATIONS = [
  ['fastmem off', ['Dolphin.Core.Fastmem=False']],
  ['the interpreter', ['Dolphin.Core.CPUCore=0']],
  ['the cached interpreter', ['Dolphin.Core.CPUCore=5']],
];

for (const [name, settings] of CONFIGURATIONS) {
  test(`a GameCube program with ${name}, attached from launch`, { skip }, (t) => withHost(async (host) => {
    const dol = program('QLRG02', false);
    const { dolphin, poll } = await launchPolled(host, dol, settings);
    try {
      assertAttachedFromLaunch(poll, dolphin);
      t.diagnostic(describeLaunch(poll, dolphin, await checkProgram(host, dolphin, dol, 'QLRG02')));
    } finally {
      await dolphin.stop();
    }
  }));
}

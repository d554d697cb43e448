'use strict';
// A tracker script against the real emulator (Debian's dolphin-emu), as a
// user writes one: a session started before the emulator, a watch list
// with pointer paths into a Wii program's MEM2, and the command's read of
// the same path. The program (support/dol.js) stores a value in MEM2 and a
// chain of pointers to it, one in MEM1.
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { test } = require('node:test');
const { testProgram } = require('./support/dol');
const { dolphinSkipReason, startDolphin } = require('./support/dolphin');
const { root, skipIfEmulatorRunning, startLineProcess } = require('./support/processes');

const skip = dolphinSkipReason() || skipIfEmulatorRunning();

const GAME_CODE = 'QTRW01';
const VALUE = 0x51E1C0DE;
// 0x80004060 -> 0x90001000 -> 0x90002000, and the value 8 bytes on; the
// word after the MEM2 pointer is left zero: a null pointer.
const MARKERS = [[0x80004060, 0x90001000], [0x90001000, 0x90002000], [0x90002008, VALUE]];
const COUNTER_OFFSET = 0x10100;
const FIELDS = {
  value: { address: '[0x90001000]+8', type: 'u32' },
  chained: { address: '[[0x80004060]]+8', type: 'u32' },
  uncached: { address: '[0xD0001000]+0x40000008', type: 'u32' },
  nothing: { address: '[0x90001004]+8', type: 'u32' },
  counter: { address: 0x80000000 + COUNTER_OFFSET, type: 'u32' },
};
const TIMEOUT_MS = 15000;

// The tracker script: its session's events, and on each tick where a value
// changed, the watch list's values and errors, as JSON lines. It ends once
// its input closes.
function startTrackerScript() {
  const script = `
    const { session, watchList } = require(${JSON.stringify(path.join(root, 'lib', 'guest.js'))});
    const say = (...event) => console.log(JSON.stringify(event));
    const s = session({ intervalMs: 20 });
    let list;
    s.on('attach', (status) => { list = watchList(s.tracker, ${JSON.stringify(FIELDS)}); say('attach', status.pid, status.memories, status.reads); });
    s.on('game', (gameCode, previous, disc) => say('game', gameCode, disc));
    s.on('detach', ({ pid, error }) => say('detach', pid, error.code));
    s.on('tick', () => {
      const { values, changed, errors } = list.read();
      if (changed.some((name) => name !== 'counter')) {
        say('values', values, Object.fromEntries(Object.entries(errors).map(([name, e]) => [name, e.message])));
      }
    });
    process.stdin.on('end', () => s.close()).resume();
    say('started');`;
  const child = startLineProcess(process.execPath, ['-e', script]);
  // The next event of one of these kinds.
  child.next = async (...kinds) => {
    for (;;) {
      const event = JSON.parse(await child.nextLine());
      if (kinds.includes(event[0])) return event;
    }
  };
  return child;
}

const within = (promise, what) => {
  let timer;
  return Promise.race([promise, new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} in ${TIMEOUT_MS} ms`)), TIMEOUT_MS);
  })]).finally(() => clearTimeout(timer));
};

test('a tracker script follows pointer paths into a Wii program\'s MEM2, and the command reads them too', { skip }, async (t) => {
  const script = startTrackerScript();
  let dolphin;
  try {
    assert.deepEqual(await script.next('started'), ['started']);
    dolphin = startDolphin(testProgram({ gameCode: GAME_CODE, markers: MARKERS, counterOffset: COUNTER_OFFSET, wii: true,
      discNumber: 1, revision: 3 }));
    assert.deepEqual(await within(script.next('attach'), 'attach'), ['attach', dolphin.pid, { mem1: true, mem2: true, mem1Bytes: 0x2000000, mem2Bytes: 0x4000000 }, { way: 'mapped' }]);
    // The game code is zeros until the program has written it; the disc
    // number and revision are written before it.
    let game;
    await within((async () => {
      do game = await script.next('game'); while (game[1] !== GAME_CODE);
    })(), 'game code');
    assert.deepEqual(game[2], { gameId: GAME_CODE.slice(0, 4), maker: GAME_CODE.slice(4), discNumber: 1, revision: 3 });
    let values;
    await within((async () => {
      do values = await script.next('values'); while (values[1].value !== VALUE);
    })(), 'value');
    const [, read, errors] = values;
    // JSON drops the undefined value of the field that failed.
    assert.deepEqual({ ...read, counter: typeof read.counter }, { value: VALUE, chained: VALUE, uncached: VALUE, counter: 'number' });
    assert.deepEqual(errors, { nothing: '[0x90001004] is 0x00000000 (null) at step 1 of [0x90001004]+8' });

    const quellor = (...args) => spawnSync(process.execPath, [path.join(root, 'bin', 'quellor.js'), ...args], { encoding: 'utf8' });
    const cases = [
      [['read', '[0x90001000]+8', 'u32', '--hex'], 0, '0x51E1C0DE\n', ''],
      [['read', '[[0x80004060]]+8', 'u32', '--pid', String(dolphin.pid)], 0, `${VALUE}\n`, ''],
      [['dump', '[0x90001000]', '12'], 0, '90002000  00 00 00 00 00 00 00 00  51 e1 c0 de              |........Q...|\n', ''],
      [['read', '[0x90001004]+8', 'u32'], 3, '', 'quellor: [0x90001004] is 0x00000000 (null) at step 1 of [0x90001004]+8\n'],
    ];
    for (const [args, status, stdout, stderr] of cases) {
      const run = quellor(...args);
      assert.deepEqual([run.status, run.stdout, run.stderr], [status, stdout, stderr], args.join(' '));
    }

    const { closeMs } = await dolphin.stop();
    const [, gone, code] = await within(script.next('detach'), 'detach');
    assert.equal(gone, dolphin.pid);
    assert.ok(['ERR_GAME_STOPPED', 'ERR_EMULATOR_GONE'].includes(code), code);
    t.diagnostic(`closed in ${closeMs} ms; the session saw ${code}`);
  } finally {
    await dolphin?.stop();
    await script.stop();
  }
  assert.equal(script.child.exitCode, 0, 'closed, the session lets the script end');
});

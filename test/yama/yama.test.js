'use strict';
// Under Yama (kernel.yama.ptrace_scope 1 or 2), as an unprivileged user:
// the stand-in and the real emulator, started by the spawner in another
// session and so no descendants of the reader, are read right through both
// entries, while the debugger's ways in (process_vm_readv, /proc/PID/mem)
// are refused. The real emulator in a bubblewrap sandbox that user started
// is read the same way from outside, though there the debugger's ways are
// let in. Runs only in the machine tools/test-yama.sh boots, which sets the
// scope and starts the spawner.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { setTimeout: sleep } = require('node:timers/promises');
const { GUEST_SIZE, MEM2_MIRRORS, MEM2_SIZE, MIRRORS } = require('../../lib/guest');
const { HEADER_BYTES, PROGRAM_ADDRESS, testProgram } = require('../support/dol');
const {
  SANDBOXED_EMULATOR, emulatorAmong, findEmulator, sandboxOf, sandboxSkipReason, sandboxed, scanForRisingWord,
} = require('../support/dolphin');
const {
  COUNTER_OFFSET, PATTERN_START, VIEW_BASE, patternBytes, root, waitFor, withHost,
} = require('../support/processes');
const { socketPath, startElsewhere, startStandinElsewhere } = require('./elsewhere');

const scope = process.env.QUELLOR_YAMA_SCOPE;
const skip = socketPath && scope ? false : 'runs in the machine that npm run test:yama boots';
const probePath = path.join(root, 'build', 'yama', 'probe');
const MEM2_BASE = MEM2_MIRRORS.cached;

// The probe's answer (test/yama/probe.c): { bytes } or { error: [step, code] }.
function probe(way, pid, address, byteLength) {
  const answer = execFileSync(probePath, [way, String(pid), String(address), String(byteLength)],
    { encoding: 'utf8' }).trim();
  const bytes = /bytes ([0-9a-f]*)$/.exec(answer);
  if (bytes) return { bytes: bytes[1] };
  const error = /^error (\S+) (\S+)$/.exec(answer);
  if (error) return { error: [error[1], error[2]] };
  throw new Error(`the probe said: ${answer}`);
}

// The ways a debugger reads, each refused by Yama.
function assertDebuggerRefused(pid, address) {
  assert.deepEqual(probe('readv', pid, address, 6), { error: ['process_vm_readv', 'EPERM'] },
    'process_vm_readv is refused');
  assert.deepEqual(probe('mem', pid, address, 6), { error: ['open', 'EACCES'] }, '/proc/PID/mem is refused');
}

const stat = (pid) => {
  const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return { parent: Number(fields[1]), session: Number(fields[3]) };
};

function ancestors(pid) {
  const chain = [];
  for (let at = stat(pid).parent; at > 0; at = stat(at).parent) chain.push(at);
  return chain;
}

// Neither is the other's ancestor, and the target runs in another session.
function assertElsewhere(pid) {
  assert.ok(!ancestors(pid).includes(process.pid), `${pid} descends from the reader`);
  assert.ok(!ancestors(process.pid).includes(pid), `${pid} is the reader's ancestor`);
  assert.notEqual(stat(pid).session, stat(process.pid).session, 'the target runs in its own session');
}

async function withElsewhere(start, body) {
  const target = await start();
  try {
    return await body(target);
  } finally {
    await target.stop();
  }
}

test('the reader runs unprivileged, under the Yama scope set', { skip }, () => {
  assert.equal(fs.readFileSync('/proc/sys/kernel/yama/ptrace_scope', 'utf8').trim(), scope);
  assert.notEqual(process.getuid(), 0);
  assert.match(fs.readFileSync('/proc/self/status', 'utf8'), /^CapEff:\s+0+$/m);
});

test('a shared-memory object held open is read through /proc/PID/fd, read-only, '
  + 'where the debugger\'s ways are refused', { skip }, () => withElsewhere(
  () => startElsewhere(probePath, ['hold']), async (holder) => {
    const ready = /^ready pid=(\d+) address=(0x[0-9a-f]+)$/.exec(await holder.nextLine());
    assert.ok(ready, 'the holder is ready');
    const address = Number(ready[2]);
    assert.equal(Number(ready[1]), holder.pid);
    assertElsewhere(holder.pid);
    assertDebuggerRefused(holder.pid, address);
    const words = probe('fd', holder.pid, address + PATTERN_START, 16);
    assert.deepEqual(words, { bytes: patternBytes(PATTERN_START, 16, '') });
    const counter = () => parseInt(probe('fd', holder.pid, address + COUNTER_OFFSET, 4).bytes, 16);
    const first = counter();
    await sleep(50);
    const second = counter();
    assert.ok(second > first, `the counter moves: ${first}, then ${second}`);
  }));

// Runs in a host: require('quellor') attached and read.
function readThroughQuellor(q, ranges) {
  const quellor = require('quellor');
  const attached = quellor.attach();
  const read = ([offset, byteLength]) => {
    try {
      return Buffer.from(quellor.readProcessMemory(offset, byteLength)).toString('hex');
    } catch (error) {
      return `${error.code ?? error.name}: ${error.message}`;
    }
  };
  return { attached, bytes: ranges.map(read) };
}

// Runs in a host: quellor/tracker attached, read with readInto and a batch.
function readThroughTracker(q, addresses) {
  const tracker = require('quellor/tracker');
  const status = tracker.attach();
  const outcome = (read) => {
    try {
      return read();
    } catch (error) {
      return `${error.code ?? error.name}: ${error.message}`;
    }
  };
  const [first, ...rest] = addresses;
  const into = outcome(() => {
    const target = Buffer.alloc(first[1]);
    tracker.readInto(first[0], target);
    return target.toString('hex');
  });
  const batch = outcome(() => {
    const read = tracker.readMany(rest.map(([address, byteLength]) => ({ address, byteLength })));
    return rest.map((_, i) => read.error(i)?.message
      ?? Buffer.from(read.bytes.buffer, read.offsets[i], read.byteLengths[i]).toString('hex'));
  });
  return { attached: status.attached, pid: status.pid, gameCode: status.gameCode,
    ...(status.reason && { reason: status.reason }),
    bytes: [into, ...(Array.isArray(batch) ? batch : [batch])], reads: status.reads };
}

const word = (hex) => parseInt(hex, 16);

// What both entries read of ranges ([offset, byteLength]) are the bytes
// expected, the tracker's status has the game code, and the counter at
// counterOffset moves; the tracker reads the
// ranges through the cached mirror, and MEM2's ranges ([guest address,
// byteLength]) as well. Gives how the tracker says its reads go, where its
// status tells.
async function assertBothEntriesRead(host, { pid, gameCode }, ranges, expected, counterOffset,
  mem2 = { ranges: [], expected: [] }) {
  const first = (await host.run(readThroughQuellor, [...ranges, [counterOffset, 4]])).value;
  await sleep(50);
  const later = (await host.run(readThroughQuellor, [[counterOffset, 4]])).value;
  const { reads, ...tracker } = (await host.run(readThroughTracker,
    [...ranges.map(([offset, n]) => [MIRRORS.cached + offset, n]), ...mem2.ranges])).value;
  const seen = {
    quellor: { attached: first.attached, bytes: first.bytes.slice(0, -1) },
    tracker,
  };
  assert.deepEqual(seen, {
    quellor: { attached: false, bytes: expected },
    tracker: { attached: true, pid, gameCode, bytes: [...expected, ...mem2.expected] },
  }, 'require(\'quellor\') attaches (attach() gives false) and reads; so does quellor/tracker');
  assert.ok(word(later.bytes[0]) > word(first.bytes.at(-1)),
    `the counter moves: ${first.bytes.at(-1)}, then ${later.bytes[0]}`);
  return reads;
}

// The stand-in's MEM2 (layout object-wii): each aligned word holds its own
// cached guest address.
function mem2Bytes(offset, byteLength) {
  return Buffer.from(Array.from({ length: byteLength }, (_, i) => {
    const at = offset + i;
    return ((MEM2_BASE + at - (at % 4)) >>> (8 * (3 - (at % 4)))) & 0xff;
  })).toString('hex');
}

// The stand-in's plain view, and the emulator's own layout for a Wii
// program, one object holding MEM1 and MEM2.
const STANDIN_LAYOUTS = [
  { args: [], gameCode: 'GQLE01', mem2: [] },
  { args: ['--layout=object-wii', '--game-code=RQLE01'], gameCode: 'RQLE01', mem2: [[0x100, 16], [MEM2_SIZE - 8, 8]] },
];

test('the stand-in, started elsewhere, is read through both entries', { skip }, async (t) => {
  for (const layout of STANDIN_LAYOUTS) {
    await withElsewhere(() => startStandinElsewhere(layout.args), (standin) => withHost(async (host) => {
      assertElsewhere(standin.pid);
      // Refused before any address is looked at.
      assertDebuggerRefused(standin.pid, VIEW_BASE);
      const gameCode = Buffer.from(layout.gameCode).toString('hex');
      const ranges = [[0, 6], [0x1000, 16], [0x123457, 9], [GUEST_SIZE - 8, 8]];
      const expected = ranges.map(([offset, n]) => (offset === 0 ? gameCode : patternBytes(offset, n)));
      const mem2 = {
        ranges: layout.mem2.map(([offset, n]) => [MEM2_BASE + offset, n]),
        expected: layout.mem2.map(([offset, n]) => mem2Bytes(offset, n)),
      };
      const reads = await assertBothEntriesRead(host, { pid: standin.pid, gameCode: layout.gameCode }, ranges,
        expected, COUNTER_OFFSET, mem2);
      t.diagnostic(`${layout.args.join(' ') || 'the plain view'}: reads ${JSON.stringify(reads)}`);
    }));
  }
});

// The program the emulator runs (test/support/dol.js): words it stores near the
// start, in the middle and at the end of the 32 MiB, and its counter.
const MARKERS = [[0x10000, 0x51E11001], [0x1000000, 0x51E11002], [0x1FFFFFC, 0x51E11003]];
const PROGRAM_COUNTER_OFFSET = 0x10100;
const GAME_CODE = 'QLRG01';
// Under TCG the emulator takes some seconds to start its program; once it
// runs, an attach takes well under a second.
const PROGRAM_TIMEOUT_MS = 120000;
const ATTACH_TIMEOUT_MS = 5000;

// Runs in a host: attach and read the game code until it is the one
// expected, or the time is up.
function awaitProgram(q, gameCode, timeoutMs) {
  const quellor = require('quellor');
  const pause = new Int32Array(new SharedArrayBuffer(4));
  const startedAt = Date.now();
  let last;
  do {
    try {
      if (quellor.attach(false) === false) {
        last = Buffer.from(quellor.readProcessMemory(0, 6)).toString('latin1');
        if (last === gameCode) break;
      } else {
        last = 'not attached';
      }
    } catch (error) {
      last = `${error.code ?? error.name}: ${error.message}`;
    }
    Atomics.wait(pause, 0, 0, 20);
  } while (Date.now() - startedAt < timeoutMs);
  return last;
}

// The address of the emulator's view of its shared-memory object's start
// (its guest memory), once its
// program runs: its game code is there, as the probe reads it through the
// object's descriptor.
async function programView(pid, gameCode, timeoutMs) {
  const hex = Buffer.from(gameCode).toString('hex');
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const view = fs.readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')
      .find((line) => /^\S+ \S+ 0+ .* \/dev\/shm\/dolphin-emu\.\d+ \(deleted\)$/.test(line));
    const address = view && parseInt(view, 16);
    const seen = address && probe('fd', pid, address, 6);
    if (seen?.bytes === hex) return address;
    if (Date.now() > deadline) {
      throw new Error(`no program in ${timeoutMs} ms: ${view ? JSON.stringify(seen) : 'no shared-memory view'}`);
    }
    await sleep(100);
  }
}

// The emulator started elsewhere, or through a wrapper as startDolphin's
// (test/support/dolphin.js): pid is then the wrapper's.
// Both entries read the emulator's program (dol, whose game code is
// gameCode): its game code, its text, its markers, and its counter moving.
// Gives how the tracker says its reads go.
async function assertProgramRead(host, pid, dol, gameCode) {
  // The first attach may come while the emulator is still starting.
  await host.run(awaitProgram, gameCode, ATTACH_TIMEOUT_MS);
  const text = dol.subarray(HEADER_BYTES);
  const ranges = [[0, 6], [PROGRAM_ADDRESS - MIRRORS.cached, text.length], ...MARKERS.map(([offset]) => [offset, 4])];
  const expected = [Buffer.from(gameCode).toString('hex'), text.toString('hex'),
    ...MARKERS.map(([, value]) => value.toString(16).padStart(8, '0'))];
  return assertBothEntriesRead(host, { pid, gameCode }, ranges, expected, PROGRAM_COUNTER_OFFSET);
}

function startDolphinElsewhere(dol, { wrapper } = {}) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-dolphin-'));
  const program = path.join(folder, 'program.dol');
  fs.mkdirSync(path.join(folder, 'user'));
  fs.writeFileSync(program, dol);
  const args = ['-u', path.join(folder, 'user'), '-p', 'headless', '-v', 'Null',
    '-C', 'Dolphin.DSP.Backend=No Audio Output', '-e', program];
  const [command, ...commandArgs] = wrapper ? wrapper({ emulator: findEmulator(), args, folder })
    : [findEmulator(), ...args];
  return startElsewhere(command, commandArgs, { stopSignal: 'SIGTERM' }).then((dolphin) => ({
    ...dolphin,
    async stop() {
      await dolphin.stop();
      fs.rmSync(folder, { recursive: true, force: true });
    },
  }));
}

test('the real emulator, started elsewhere, is read through both entries', { skip }, (t) => {
  const dol = testProgram({ gameCode: GAME_CODE, markers: MARKERS, counterOffset: PROGRAM_COUNTER_OFFSET });
  return withElsewhere(() => startDolphinElsewhere(dol), (dolphin) => withHost(async (host) => {
    const startedAt = Date.now();
    const view = await programView(dolphin.pid, GAME_CODE, PROGRAM_TIMEOUT_MS);
    t.diagnostic(`the program ran ${Date.now() - startedAt} ms after the emulator started`);
    assertElsewhere(dolphin.pid);
    assertDebuggerRefused(dolphin.pid, view);
    t.diagnostic(`reads: ${JSON.stringify(await assertProgramRead(host, dolphin.pid, dol, GAME_CODE))}`);
  }));
});

// Why this kernel won't let an unprivileged user make the user namespace
// the sandbox needs, or false. Debian's kernels have a switch of their own.
const USER_NAMESPACE_SETTINGS = ['kernel.unprivileged_userns_clone', 'user.max_user_namespaces'];
function setting(name) {
  try {
    return fs.readFileSync(`/proc/sys/${name.replaceAll('.', '/')}`, 'utf8').trim();
  } catch {
    return 'absent';
  }
}
function userNamespacesRefused() {
  const refusing = USER_NAMESPACE_SETTINGS.find((name) => setting(name) === '0');
  return refusing ? `this kernel refuses unprivileged user namespaces (${refusing} is 0), and bwrap needs one` : false;
}

const SANDBOX_GAME_CODE = 'QLSB01';

// The emulator in a bubblewrap sandbox like the app-store package's, started
// by the spawner as the tests' own user: bwrap then gives it a user
// namespace too, which that user owns.
test('the real emulator in a sandbox its user started, read from outside by that same user', {
  skip: skip || sandboxSkipReason() || userNamespacesRefused(),
}, (t) => {
  t.diagnostic(USER_NAMESPACE_SETTINGS.map((name) => `${name} ${setting(name)}`).join(', '));
  const dol = testProgram({ gameCode: SANDBOX_GAME_CODE, markers: MARKERS, counterOffset: PROGRAM_COUNTER_OFFSET });
  return withElsewhere(() => startDolphinElsewhere(dol, { wrapper: sandboxed }), (sandbox) => withHost(async (host) => {
    const startedAt = Date.now();
    let pid = null;
    await waitFor(() => {
      if (!fs.existsSync(`/proc/${sandbox.pid}`)) throw new Error('the sandbox ended; bwrap said why above');
      return (pid = emulatorAmong(sandbox.pid)) !== null;
    }, PROGRAM_TIMEOUT_MS);
    const view = await programView(pid, SANDBOX_GAME_CODE, PROGRAM_TIMEOUT_MS);
    t.diagnostic(`the program ran ${Date.now() - startedAt} ms after the sandbox started`);
    assertElsewhere(pid);
    const where = sandboxOf(pid);
    assert.deepEqual({ ...where, pidInside: where.pidInside !== pid },
      { ownPids: true, ownUsers: true, ownShm: true, pidInside: true, executable: SANDBOXED_EMULATOR });
    // The user owns the sandbox's user namespace, and so holds CAP_SYS_PTRACE
    // in it, which is all Yama asks at scopes 1 and 2: the debugger's ways
    // are let in, unlike for the same emulator outside a sandbox.
    const gameCode = Buffer.from(SANDBOX_GAME_CODE).toString('hex');
    assert.deepEqual({ readv: probe('readv', pid, view, 6), mem: probe('mem', pid, view, 6) },
      { readv: { bytes: gameCode }, mem: { bytes: gameCode } });

    assert.deepEqual(await assertProgramRead(host, pid, dol, SANDBOX_GAME_CODE), { way: 'mapped' },
      'the tracker reads by mapping all the same');

    const scan = scanForRisingWord();
    assert.equal(scan.status, 0, scan.stderr);
    assert.deepEqual({ counts: scan.counts, found: scan.found },
      { counts: [GUEST_SIZE / 4, 1], found: [MIRRORS.cached + PROGRAM_COUNTER_OFFSET] }, scan.stdout);
  }));
});

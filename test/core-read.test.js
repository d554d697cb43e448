'use strict';
// Runs on Windows too, in node.exe under Wine (test/windows/node.test.js).
// readProcessMemory against a running stand-in.
const assert = require('node:assert/strict');
const { after, before, test } = require('node:test');
const { setTimeout: sleep } = require('node:timers/promises');
const { GUEST_SIZE } = require('../lib/guest');
const {
  COUNTER_OFFSET, ENDS_UNREADABLE_LAYOUT, PATTERN_START, READ_ERRORS, patternBytes, startHost, startStandin,
} = require('./support/processes');
const { readMemory } = require('./fixtures/scenarios');

const gameCode = Buffer.from('GQLE01').toString('hex');
let standin;
let host;

before(async () => {
  standin = await startStandin({ layout: ENDS_UNREADABLE_LAYOUT });
  host = startHost();
  assert.deepEqual(await host.run((q) => q.attach()), { value: false });
});
after(async () => {
  try {
    await host.close();
  } finally {
    await standin.stop();
  }
});

const read = (...args) => host.run(readMemory, ...args);
const bytes = (hex) => ({ buffer: hex });
// The arguments of a case, as the label of its assertion.
const label = (args) => args.map((n) => (Object.is(n, -0) ? '-0' : String(n))).join(', ');

test('reads return the guest memory bytes at the offset', async () => {
  assert.deepEqual(await read(0, 6), bytes(gameCode));
  assert.deepEqual(await read(4096, 16), bytes(patternBytes(4096, 16)));
  assert.deepEqual(await read(0x123457, 9), bytes(patternBytes(0x123457, 9)));
  assert.deepEqual(await read(GUEST_SIZE - 8, 8), bytes(patternBytes(GUEST_SIZE - 8, 8)));
  assert.deepEqual(await read(16, 4, 99), bytes(patternBytes(16, 4)));
  assert.deepEqual(await read(5, 0), bytes(''));
});

test('a whole 32 MiB read returns the whole view', async () => {
  const answer = await host.run((q, guestSize, patternStart) => {
    const view = Buffer.from(q.readProcessMemory(0, guestSize));
    for (let at = patternStart; at < view.length; at += 4) if (view.readUInt32BE(at) !== at) return at;
    return [view.length, view.toString('latin1', 0, 6)];
  }, GUEST_SIZE, PATTERN_START);
  assert.deepEqual(answer, { value: [GUEST_SIZE, 'GQLE01'] });
});

test('the frame counter moves: reads see live memory', async () => {
  const counter = (q, offset) => Buffer.from(q.readProcessMemory(offset, 4)).readUInt32BE();
  const first = await host.run(counter, COUNTER_OFFSET);
  await sleep(100);
  const second = await host.run(counter, COUNTER_OFFSET);
  assert.ok(second.value > first.value, `${first.value} then ${second.value}`);
});

test('offsets are cut toward zero and wrap at 2^32; odd ones read at 0', async () => {
  const cases = [
    [[3.9, 2.7], patternBytes(3, 2)],
    [[4100.99, 4], patternBytes(4100, 4)],
    [[2 ** 32 + 0x100, 4], patternBytes(0x100, 4)],
    [[-(2 ** 32 - 0x200), 4], patternBytes(0x200, 4)],
    [[-0, 6], gameCode],
    [[NaN, 6], gameCode],
    [[Infinity, 6], gameCode],
    [[-Infinity, 6], gameCode],
    [[2 ** 63, 6], gameCode],
    [[-(2 ** 64), 6], gameCode],
    [[2 ** 53 + 0x40 * 2, 4], patternBytes(0x80, 4)],
  ];
  for (const [args, expected] of cases) assert.deepEqual(await read(...args), bytes(expected), label(args));
});

test('a negative, NaN, infinite or out-of-range size fails with Error', async () => {
  for (const size of [-1, -0.5, NaN, Infinity, -Infinity, 2 ** 31, -(2 ** 31) - 1, 1e300]) {
    const answer = await read(0, size);
    assert.deepEqual(answer, size === -0.5 ? bytes('') : { error: 'Error', message: READ_ERRORS.invalidArgument.message }, String(size));
  }
});

test('a range not wholly in readable memory fails whole, with Error', async () => {
  for (const args of [[GUEST_SIZE - 8, 16], [GUEST_SIZE, 1], [-1, 1], [GUEST_SIZE - 1, 2 ** 31 - 1]]) {
    assert.deepEqual(await read(...args), { error: 'Error', message: READ_ERRORS.badAddress.message }, label(args));
  }
});

test("a failed read's Error carries the system's error number and name", async () => {
  const failure = (q, ...args) => {
    try { q.readProcessMemory(...args); } catch (e) { return [e.message, e.errno, e.code]; }
  };
  const { badAddress, invalidArgument } = READ_ERRORS;
  assert.deepEqual(await host.run(failure, GUEST_SIZE, 4), { value: [badAddress.message, badAddress.errno, badAddress.code] });
  assert.deepEqual(await host.run(failure, 0, -1),
    { value: [invalidArgument.message, invalidArgument.errno, invalidArgument.code] });
});

test("a failed read's Error runs no setter a script put on Error.prototype", { timeout: 10000 }, async () => {
  // Such a setter could call back into the add-on while the read holds its
  // lock; a fresh host keeps the others' Error.prototype as it was.
  const trapped = (q, end) => {
    let calls = 0;
    for (const key of ['errno', 'code']) {
      Object.defineProperty(Error.prototype, key, { set() { calls++; q.attach(false); }, configurable: true });
    }
    try { q.readProcessMemory(end, 4); } catch (e) {
      return [calls, Object.hasOwn(e, 'errno'), typeof e.errno, q.attach()];
    }
  };
  const other = startHost();
  try {
    assert.deepEqual(await other.run((q) => q.attach()), { value: false });
    assert.deepEqual(await other.run(trapped, GUEST_SIZE), { value: [0, true, 'number', false] });
  } finally {
    await other.close();
  }
});

test('arguments are never coerced to numbers', async () => {
  const counted = (q) => {
    let calls = 0;
    const tricky = { valueOf() { calls++; return 1; }, [Symbol.toPrimitive]() { calls++; return 1; } };
    const answers = [];
    for (const args of [[tricky, 4], [0, tricky], ['16', 4], [16, '4'], [16n, 4], [16, 4n], [16], []]) {
      try { q.readProcessMemory(...args); answers.push('read'); } catch (e) { answers.push(`${e.constructor.name}: ${e.message}`); }
    }
    return [calls, answers];
  };
  const address = 'TypeError: address must be a number';
  const size = 'TypeError: size must be a number';
  assert.deepEqual(await host.run(counted),
    { value: [0, [address, size, address, size, address, size, size, address]] });
});

'use strict';
// The guest-memory layer (quellor/guest): addresses, types, and reads
// through the add-on against the stand-in; the package's subpath from
// CommonJS, ES modules and TypeScript.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, test } = require('node:test');
const guest = require('../lib/guest');
const { root, startHost, withStandin } = require('./support/processes');
const { fakeAddon, fakeTracker } = require('./fixtures/fake-tracker');

const { GUEST_SIZE, guestType, toOffset } = guest;

test('offsets and both mirrors map into guest memory; all else is refused', () => {
  const cases = [
    [0, 1, 0], [0x1FFFFFF, 1, 0x1FFFFFF], [0x80000000, 1, 0], [0x81FFFFFF, 1, 0x1FFFFFF],
    [0xC0000044, 4, 0x44], [0xC1FFFFFC, 4, 0x1FFFFFC], [0x81FFFFF0, 16, 0x1FFFFF0], [GUEST_SIZE - 1, 0, GUEST_SIZE - 1],
  ];
  for (const [address, byteLength, offset] of cases) assert.equal(toOffset(address, byteLength), offset, address.toString(16));
  const refused = [
    [-1, 1, RangeError, /not in guest memory: -0x1;/], [GUEST_SIZE, 1, RangeError, /not in guest memory: 0x2000000;/],
    [0x7FFFFFFF, 1, RangeError], [0x82000000, 1, RangeError], [0xBFFFFFFF, 1, RangeError], [0xC2000000, 1, RangeError],
    [0x81FFFFFE, 4, RangeError, /^4 bytes at 0x81FFFFFE run past the end of guest memory$/], [0x1FFFFFF, 2, RangeError],
    [0, -1, RangeError], [0, 1.5, RangeError], [1.5, 1, TypeError], ['0', 1, TypeError], [NaN, 1, TypeError], [2 ** 53, 1, TypeError],
  ];
  for (const [address, byteLength, type, message = /./] of refused) {
    assert.throws(() => toOffset(address, byteLength), (error) => error instanceof type && message.test(error.message),
      `${String(address)} ${byteLength}`);
  }
});

test('each type decodes big-endian and prints as stored', () => {
  const cases = [
    ['u8', 'ff', 255, '255'], ['s8', 'ff', -1, '-1'], ['u16', 'fffe', 65534, '65534'], ['s16', 'fffe', -2, '-2'],
    ['u32', '80000001', 0x80000001, '2147483649'], ['s32', '80000001', -0x7fffffff, '-2147483647'],
    ['f32', '3f8ccccd', Math.fround(1.1), '1.1'], ['f32', '00000001', 2 ** -149, '1e-45'],
    ['f32', '7f7fffff', Math.fround(3.4028235e38), '3.4028235e+38'],
    // A power of two, whose lower neighbour is nearer than its upper one.
    ['f32', '0f800000', 2 ** -96, '1.2621775e-29'],
    ['f32', '7fc00000', NaN, 'NaN'], ['f32', 'ff800000', -Infinity, '-Infinity'], ['f32', '80000000', -0, '-0'],
    ['f64', '3ff199999999999a', 1.1, '1.1'], ['f64', '7ff0000000000000', Infinity, 'Infinity'], ['f64', '8000000000000000', -0, '-0'],
    ['str', '474d53450130003132', 'GMSE\x010', 'GMSE\x010'], ['str:3', '47514c45', 'GQL', 'GQL'],
    ['str:2', 'e9ff', '\u00e9\u00ff', '\u00e9\u00ff'], ['str:80', `${'e9'.repeat(70)}0041`, '\u00e9'.repeat(70), '\u00e9'.repeat(70)],
  ];
  for (const [name, hex, value, text] of cases) {
    const type = guestType(name);
    const bytes = Buffer.from(hex, 'hex');
    assert.ok(Object.is(type.decode(new Uint8Array(bytes).buffer), value), `${name} ${hex}`);
    assert.ok(Object.is(type.decode(bytes), value), `${name} ${hex}, from a view`);
    assert.equal(type.format(value), text, `${name} ${hex}`);
  }
  assert.equal(guestType('str').byteLength, 32);
  assert.equal(guestType('str:4096').byteLength, 4096);
  for (const name of ['u64', 'toString', '__proto__', 'str:0', 'str:x', `str:${GUEST_SIZE + 1}`, 'U8', '']) {
    assert.throws(() => guestType(name), RangeError, name);
  }
  assert.throws(() => guestType(4), TypeError);
});

test('read takes a guest address and a type, and makes one read of its size', () =>
  withStandin({}, async () => {
    const host = startHost();
    try {
      const scenario = (q, ...reads) => {
        const { read, readBytes } = require('quellor/guest');
        const sizes = [];
        const counting = { readProcessMemory: (offset, size) => (sizes.push(size), q.readProcessMemory(offset, size)) };
        const attached = q.attach();
        const values = reads.map(([address, type]) => {
          try {
            return read(counting, address, type);
          } catch (error) {
            return `${error.constructor.name}: ${error.message}`;
          }
        });
        return { attached, values, bytes: Array.from(readBytes(q, 0xC0000040, 8)), sizes };
      };
      const reads = [[0x80000044, 'u32'], [0xC0000044, 'u32'], [0x44, 'u32'], [0x80000000, 'str'], [0x80000000, 'str:4'],
        [0x80000000, 's32'], [0x81FFFFFE, 's16'], [0x80000000, 'f32'], [0x81FFFFFE, 'u32'], [0x80000000, 'u64'],
        ['0x80000040+4', 'u32'], ['[0x80000044]', 'u32']];
      const { value } = await host.run(scenario, ...reads);
      assert.deepEqual(value, {
        attached: false,
        values: [68, 68, 68, 'GQLE01', 'GQLE', 0x47514c45, -4, Math.fround(53580.27),
          'RangeError: 4 bytes at 0x81FFFFFE run past the end of guest memory',
          'RangeError: unknown type: u64; the types are u8 u16 u32 s8 s16 s32 f32 f64 str[:LEN]', 68,
          // Each word of the stand-in holds its offset, which no pointer is.
          'PointerError: [0x80000044] is 0x00000044 (not a guest address) at step 1 of [0x80000044]'],
        bytes: [0, 0, 0, 0x40, 0, 0, 0, 0x44],
        // The refused ones read nothing.
        sizes: [4, 4, 4, 32, 4, 4, 2, 4, 4, 4],
      });
      assert.equal(guestType('f32').format(value.values[7]), '53580.27');
    } finally {
      await host.close();
    }
  }));

test('pointer paths: the forms that parse, and syntax errors naming the character', () => {
  const parses = [
    ['0x80001000', 0x80001000, []], ['4096', 4096, []], ['0x80001000+8-2', 0x80001006, []],
    ['[0x80004060]', 0x80004060, [['[0x80004060]', 0]]],
    ['[[0x80004060]+4]+0x10', 0x80004060, [['[0x80004060]', 4], ['[[0x80004060]+4]', 0x10]]],
    [' [ 0x90001000 + 0x10 ] - 8 ', 0x90001010, [['[ 0x90001000 + 0x10 ]', -8]]],
    ['[[[0XD0000000]]]', 0xD0000000, [['[0XD0000000]', 0], ['[[0XD0000000]]', 0], ['[[[0XD0000000]]]', 0]]],
    // Whitespace as trim() takes it: a line's end too.
    ['[0x80004060]\n', 0x80004060, [['[0x80004060]', 0]]], ['\r\n[\u00a00x80004060\t]+4\r\n', 0x80004060, [['[\u00a00x80004060\t]', 4]]],
  ];
  for (const [text, base, steps] of parses) {
    const path = guest.pointerPath(text);
    assert.deepEqual([path.base, path.steps.map((step) => [step.text, step.offset])], [base, steps], text);
  }
  const refused = [
    ['', 'a number expected at character 1'], ['[]', 'a number expected, not "]" at character 2'],
    ['[0x80004060', '"]" expected at character 12'], ['[0x80004060]]', '"]" unexpected at character 13'],
    ['[0x80004060]+', 'a number expected at character 14'], ['0x80 0x10', '"0" unexpected at character 6'],
    ['0x100000000', '0x100000000 is over 32 bits at character 1'], ['[0x8000+[4]]', 'a number expected, not "[" at character 9'],
    ['-4', 'a number expected, not "-" at character 1'], ['0x', '"x" unexpected at character 2'], ['4*2', '"*" unexpected at character 2'],
    // A character outside the BMP is quoted whole; the path as JSON quotes it.
    ['[0x8000\u{1F600}]', '"]" expected, not "\u{1F600}" at character 8'], ['\u{1F600}', 'a number expected, not "\u{1F600}" at character 1'],
    ['[0x80\n+x]', 'a number expected, not "x" at character 8'], ['0x80\u0007', '"\\u0007" unexpected at character 5'],
    // An offset's number as written: decimal or hex, too large, signed twice, a fraction, an exponent.
    ['[[0x80401234]+99999999999999999999999]+0x1C', '99999999999999999999999 is over 32 bits at character 15'],
    ['[[0x80401234]+0x10]-0x1FFFFFFFFFFFFFFFF', '0x1FFFFFFFFFFFFFFFF is over 32 bits at character 21'],
    ['[0x80401234]+-5', 'a number expected, not "-" at character 14'], ['[0x80401234]+1.5', '"." unexpected at character 15'],
    ['[0x80401234]+1e3', '"e" unexpected at character 15'],
  ];
  for (const [text, message] of refused) {
    assert.throws(() => guest.pointerPath(text), (error) => error instanceof SyntaxError
      && error.message === `${message} of pointer path ${JSON.stringify(text)}`, text);
  }
  assert.throws(() => guest.pointerPath(0x80000000), TypeError);
});

test('a path resolves one pointer read at a time; a null or out-of-range pointer names its step', () => {
  const tracker = fakeTracker([
    [0x80004060, 0x80005000], [0x80005004, 0x90001000], [0x90001010, 1234], [0x90001000, 0x9000F000],
    [0x80004064, 0x1234], [0x80004068, 0x93FFFFFC], [0x8000406C, 0xD0000100], [0x90000108, 0xA5A5A5A5],
    [0x80004070, 0x80004060], [0x80004074, 0x80004064], [0x80004078, 0x80007000],
  ], { unmapped: [0x80007000] });
  const cases = [
    ['[[0x80004060]+4]+0x10', 'u32', 1234], ['[0x80005004]+0x10', 'u32', 1234], ['[0x8000406C]+8', 'u32', 0xA5A5A5A5],
    ['[[0x80004070]]', 'u32', 0], ['0x90001010', 'u32', 1234], [0x90001010, 'u32', 1234],
    [guest.pointerPath('[0x80005004]+0x10'), 'u32', 1234], ['[0x80004074]+4', 'u32', 0x93FFFFFC],
    ['[0x80004060]', 'u32', 0],
    ['[[0x80004060]]+4', 'u32', 'PointerError: [[0x80004060]] is 0x00000000 (null) at step 2 of [[0x80004060]]+4'],
    ['[[0x80004060]+8]+0x10', 'u32', 'PointerError: [[0x80004060]+8] is 0x00000000 (null) at step 2 of [[0x80004060]+8]+0x10'],
    ['[0x80004064]', 'u8', 'PointerError: [0x80004064] is 0x00001234 (not a guest address) at step 1 of [0x80004064]'],
    ['[0x80004068]+2', 'u32', 'PointerError: [0x80004068] is 0x93FFFFFC (0x2 from it: 4 bytes at 0x93FFFFFE run past the end of MEM2) '
      + 'at step 1 of [0x80004068]+2'],
    ['[0x80004068]', 'f64', 'PointerError: [0x80004068] is 0x93FFFFFC (8 bytes at 0x93FFFFFC run past the end of MEM2) '
      + 'at step 1 of [0x80004068]'],
    ['[0x80004068]-0x13FFFFFD', 'u8', 'PointerError: [0x80004068] is 0x93FFFFFC (-0x13FFFFFD from it: not in guest memory: 0x7FFFFFFF) '
      + 'at step 1 of [0x80004068]-0x13FFFFFD'],
    ['[0x80007000]', 'u32', 'Error: Bad address'], ['[0x82000000]', 'u32', /^RangeError: not in guest memory: 0x82000000; MEM1 is/],
  ];
  for (const [address, type, expected] of cases) {
    let outcome;
    try {
      outcome = guest.read(tracker, address, type);
    } catch (error) {
      outcome = `${error.name}: ${error.message}`;
    }
    if (expected instanceof RegExp) assert.match(outcome, expected);
    else assert.equal(outcome, expected, String(address.text ?? address));
  }
  // A pointer's read that fails names its step, as a PointerError does.
  for (const [address, step] of [['[0x80007000]+4', 1], ['[[0x80004078]]', 2]]) {
    assert.throws(() => guest.read(tracker, address, 'u8'), (error) => !(error instanceof guest.PointerError)
      && error.code === 'EFAULT' && error.path === address && error.step === step, address);
  }
  assert.deepEqual(Array.from(guest.readBytes(tracker, '[0x80004060]+4', 4)), [0x90, 0x00, 0x10, 0x00]);
  assert.throws(() => guest.resolve(tracker, '[[0x80004060]+8]'), guest.PointerError);
  tracker.calls.readInto = 0;
  assert.equal(guest.resolve(tracker, '[[0x80004060]+4]+0x10', 4), 0x90001010);
  assert.equal(tracker.calls.readInto, 2, 'a read for each pointer, none for the value');
});

test('a watch list reads each level of every field in one batch, reports changes, and a failing field alone', () => {
  const words = [[0x80001000, 7], [0x80004060, 0x80005000], [0x80005004, 0x90001000], [0x90001010, 1234], [0x90000000, 0x41420000]];
  const tracker = fakeTracker(words, { unmapped: [0x80007000] });
  const list = guest.watchList(tracker, {
    lives: { address: 0x80001000, type: 'u32' },
    name: { address: 0x90000000, type: 'str:2' },
    hp: { address: '[[0x80004060]+4]+0x10', type: 'u32' },
    base: { address: '[0x80004060]+4', type: 's16' },
    hole: { address: 0x80007000, type: 'u8' },
    nothing: { address: '[0x80004060]+0x100', type: 'u32' },
    nowhere: { address: '[[0x80004060]+0x100]', type: 'u32' },
  });
  assert.deepEqual(tracker.calls, { readInto: 0, createBatch: 1, batchRead: 0, ranges: [] }, 'the first level is prepared once');
  const shown = ({ values, changed, errors }) => ({
    values: { ...values }, changed, errors: Object.fromEntries(Object.entries(errors).map(([name, e]) => [name, `${e.name}: ${e.message}`])),
  });
  const first = shown(list.read());
  assert.deepEqual(first, {
    values: { lives: 7, name: 'AB', hp: 1234, base: -28672, hole: undefined, nothing: 0, nowhere: undefined },
    changed: ['lives', 'name', 'hp', 'base', 'hole', 'nothing', 'nowhere'],
    errors: { hole: 'Error: Bad address', nowhere: 'PointerError: [[0x80004060]+0x100] is 0x00000000 (null) at step 2 of [[0x80004060]+0x100]' },
  });
  assert.deepEqual(tracker.calls.ranges, [
    [0x80001000, 0x90000000, 0x80004060, 0x80004060, 0x80007000, 0x80004060, 0x80004060],
    [0x80005004, 0x80005004, 0x80005100, 0x80005100],
    [0x90001010],
  ], 'a batch a level, each holding every field that reaches it');
  assert.equal(tracker.calls.readInto, 0);
  assert.deepEqual(shown(list.read()).changed, [], 'nothing changed');
  // The game moves its data: the pointer now leads elsewhere.
  words[1][1] = 0x80006000;
  const moved = guest.watchList(fakeTracker([...words, [0x80006004, 0x90002000], [0x90002010, 99]]), {
    hp: { address: '[[0x80004060]+4]+0x10', type: 'u32' }, lives: { address: 0x80001000, type: 'u32' },
  }).read();
  assert.deepEqual([{ ...moved.values }, { ...moved.errors }], [{ hp: 99, lives: 7 }, {}]);
  assert.deepEqual([tracker.calls.createBatch, tracker.calls.batchRead], [3, 6], 'a level whose pointers stay put keeps its batch');
  // In the same list: the level the moved pointer leads to is batched anew, and kept again.
  tracker.setWord(0x80004060, 0x80006000);
  tracker.setWord(0x80006004, 0x90002000);
  tracker.setWord(0x90002010, 99);
  assert.deepEqual([list.read().values.hp, list.read().values.hp], [99, 99]);
  assert.deepEqual([tracker.calls.createBatch, tracker.calls.batchRead], [5, 12]);
  assert.deepEqual(tracker.calls.ranges.slice(-3), [
    [0x80001000, 0x90000000, 0x80004060, 0x80004060, 0x80007000, 0x80004060, 0x80004060],
    [0x80006004, 0x80006004, 0x80006100, 0x80006100],
    [0x90002010],
  ]);
  assert.throws(() => guest.watchList(tracker, { far: { address: 0x82000000, type: 'u8' } }), RangeError);
  assert.throws(() => guest.watchList(tracker, { bad: { address: '[0x8000', type: 'u8' } }), SyntaxError);
  assert.throws(() => guest.watchList(tracker, { bad: { address: 0, type: 'u64' } }), RangeError);
  // Several maps are one list, in their order; a name in two is refused.
  const merged = guest.watchList(tracker, { lives: { address: 0x80001000, type: 'u32' } },
    { name: { address: 0x90000000, type: 'str:2' } });
  assert.deepEqual([merged.fields, { ...merged.read().values }], [['lives', 'name'], { lives: 7, name: 'AB' }]);
  assert.throws(() => guest.watchList(tracker, { lives: { address: 0x80001000, type: 'u32' } },
    { lives: { address: 0x80001004, type: 'u8' } }), /lives: a field named twice/);
  assert.throws(() => guest.watchList(tracker, { lives: { address: 0x80001000, type: 'u32' } }, null), TypeError);
});

test('any name is a field: the names of Object.prototype\'s members too; 200,000 fields are a list like another', () => {
  const tracker = fakeTracker([[0x80001000, 7]], { unmapped: [0x80007000] });
  // As JSON.parse makes them: __proto__ an own key, not the prototype.
  const fields = JSON.parse(`{
    "__proto__": { "address": 2147487744, "type": "u32" },
    "toString": { "address": 2147487744, "type": "u8" },
    "fails": { "address": 2147512320, "type": "u8" }
  }`);
  const { values, errors, changed } = guest.watchList(tracker, fields).read();
  assert.deepEqual([Object.getPrototypeOf(values), Object.getPrototypeOf(errors)], [null, null]);
  assert.deepEqual([Object.keys(values), values.__proto__, values.toString, changed], [
    ['__proto__', 'toString', 'fails'], 7, 0, ['__proto__', 'toString', 'fails']]);
  assert.deepEqual([Object.keys(errors), errors.toString, errors.constructor, errors.__proto__], [['fails'], undefined, undefined, undefined]);
  const failing = guest.watchList(tracker, JSON.parse('{ "__proto__": { "address": 2147512320, "type": "u8" } }')).read();
  assert.deepEqual([Object.keys(failing.errors), failing.errors.__proto__.message, Object.getPrototypeOf(failing.errors)],
    [['__proto__'], 'Bad address', null]);

  const many = Object.fromEntries(Array.from({ length: 200000 }, (_, i) => [`f${i}`, { address: '[0x80001000]', type: 'u8' }]));
  const result = guest.watchList(tracker, many).read();
  assert.deepEqual([Object.keys(result.errors).length, result.errors.f199999.step], [200000, 1]);
});

test('over the add-on, a watch list reads a field at a time and changes are reported', () => {
  const memory = new Uint8Array(0x100);
  memory.set([0, 0, 0, 9], 0x10);
  // A pointer into MEM2, which the add-on can't reach, and one into MEM1.
  memory.set([0x90, 0, 0, 0, 0x80, 0, 0, 0x10], 0x30);
  const calls = [];
  const addon = {
    readProcessMemory(offset, size) {
      calls.push([offset, size]);
      if (offset === 0x20) throw Object.assign(new Error('Bad address'), { errno: 14, code: 'EFAULT' });
      return memory.slice(offset, offset + size).buffer;
    },
  };
  const list = guest.watchList(addon, { a: { address: 0x80000010, type: 'u32' }, b: { address: '[0x80000010]', type: 'u8' },
    c: { address: 0x20, type: 'u8' }, d: { address: '[0x80000030]', type: 'u8' }, e: { address: '[0x80000034]', type: 'u8' } });
  const first = list.read();
  assert.deepEqual([{ ...first.values }, first.changed, Object.keys(first.errors)],
    [{ a: 9, b: undefined, c: undefined, d: undefined, e: 0 }, ['a', 'b', 'c', 'd', 'e'], ['b', 'c', 'd']]);
  assert.match(first.errors.d.message, /^not in guest memory: 0x90000000/);
  assert.match(first.errors.b.message, /^\[0x80000010\] is 0x00000009 \(not a guest address\) at step 1/);
  memory[0x13] = 10;
  assert.deepEqual(list.read().changed, ['a', 'b']);
  const frame = [[0x10, 4], [0x10, 4], [0x20, 1], [0x30, 4], [0x34, 4]];
  assert.deepEqual(calls, [...frame, [0x10, 1], ...frame, [0x10, 1]]);
});

test('the add-on and the tracker read the same paths and watch lists alike, but for MEM2, which the add-on has not', () => {
  const tracker = fakeTracker([
    [0x80001000, 7], [0x80001004, 0xFFFE0102], [0x80004060, 0x80005000], [0x80005004, 0x90001000], [0x80005008, 0x80001000],
    [0x90001010, 1234],
  ], { unmapped: [0x80007000] });
  const addon = fakeAddon(tracker);
  const outcome = (run) => {
    try {
      const value = run();
      return ArrayBuffer.isView(value) ? Array.from(value) : value;
    } catch (error) {
      return `${error.name}: ${error.message.split(';')[0]}${error.step === undefined ? '' : ` (step ${error.step})`}`;
    }
  };
  const noMem2 = 'RangeError: not in guest memory: 0x90001010';
  // [what, through the tracker, through the add-on where it differs]
  const cases = [
    [(r) => guest.read(r, 0x80001004, 's16'), -2], [(r) => guest.read(r, 0xC0001006, 'u16'), 0x0102],
    [(r) => guest.read(r, 0x1000, 'u32'), 7], [(r) => guest.read(r, '[[0x80004060]+8]+4', 'str:2'), '\u00ff\u00fe'],
    [(r) => guest.readBytes(r, '[0x80004060]+8', 4), [0x80, 0x00, 0x10, 0x00]],
    [(r) => guest.resolve(r, '[[0x80004060]+4]+0x10', 4), 0x90001010],
    [(r) => guest.read(r, '[[0x80004060]+4]+0x10', 'u32'), 1234, noMem2],
    [(r) => guest.read(r, 0x90001010, 'u32'), 1234, noMem2],
    [(r) => guest.read(r, '[0x80007000]', 'u32'), 'Error: Bad address (step 1)'],
    [(r) => guest.read(r, '[0x80004064]', 'u8'), 'PointerError: [0x80004064] is 0x00000000 (null) at step 1 of [0x80004064] (step 1)'],
    [(r) => guest.watchList(r, { far: { address: 0x90001010, type: 'u32' } }).fields, ['far'], noMem2],
  ];
  for (const [run, fromTracker, fromAddon = fromTracker] of cases) {
    assert.deepEqual([outcome(() => run(tracker)), outcome(() => run(addon))], [fromTracker, fromAddon], run.toString());
  }
  const fields = {
    lives: { address: 0x80001000, type: 'u32' }, hp: { address: '[[0x80004060]+4]+0x10', type: 'u32' },
    back: { address: '[[0x80004060]+8]', type: 'u32' }, hole: { address: 0x80007000, type: 'u8' },
  };
  const [viaTracker, viaAddon] = [tracker, addon].map((reader) => {
    const { values, changed, errors } = guest.watchList(reader, fields).read();
    return { values: { ...values }, changed, errors: Object.keys(errors) };
  });
  assert.deepEqual(viaTracker, { values: { lives: 7, hp: 1234, back: 7, hole: undefined }, changed: ['lives', 'hp', 'back', 'hole'],
    errors: ['hole'] });
  assert.deepEqual(viaAddon, { ...viaTracker, values: { ...viaTracker.values, hp: undefined }, errors: ['hp', 'hole'] });
});

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-guest-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// A project that has the package installed (linked), as a user's has.
function project(name, packageJson) {
  const dir = path.join(scratch, name);
  fs.mkdirSync(path.join(dir, 'node_modules'), { recursive: true });
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'quellor'), 'dir');
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify(packageJson));
  return dir;
}

test("require('quellor/guest') and import from 'quellor/guest' give the same layer", () => {
  const dir = project('runtime', { name: 'user', private: true });
  const cjs = spawnSync(process.execPath, ['-e', `
    const guest = require('quellor/guest');
    console.log(JSON.stringify([Object.keys(guest), guest.toOffset(0xC0000044), guest === require(${JSON.stringify(path.join(root, 'lib', 'guest.js'))})]));`],
  { cwd: dir, encoding: 'utf8' });
  assert.equal(cjs.status, 0, cjs.stderr);
  const names = ['GUEST_SIZE', 'MEM2_MIRRORS', 'MEM2_SIZE', 'MIRRORS', 'PointerError', 'TYPE_NAMES', 'guestType', 'locate',
    'pointerPath', 'read', 'readBytes', 'readWatchFile', 'resolve', 'session', 'toOffset', 'watchList'];
  assert.deepEqual(JSON.parse(cjs.stdout), [names, 0x44, true]);
  const esm = spawnSync(process.execPath, ['--input-type=module', '-e', `
    import guest, * as named from 'quellor/guest';
    import { createRequire } from 'node:module';
    const same = Object.keys(guest).every((name) => named[name] === guest[name]);
    console.log(JSON.stringify([Object.keys(named).filter((name) => name !== 'default').sort(), same,
      guest === createRequire(import.meta.url)('quellor/guest'), named.read.name]));`],
  { cwd: dir, encoding: 'utf8' });
  assert.equal(esm.status, 0, esm.stderr);
  assert.deepEqual(JSON.parse(esm.stdout), [[...names].sort(), true, true, 'read']);
});

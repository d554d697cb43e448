'use strict';
// Runs on Windows too, in node.exe under Wine (test/windows/node.test.js).
// quellor/scan: sequences of scans over recorded snapshots checked against
// a plain model of the same steps; its refusals; and against the stand-in,
// whose counter is the one word that changes between steps.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { GUEST_SIZE, MEM2_SIZE } = require('../lib/guest');
const { createScanner } = require('../lib/scan');
const { skipIfEmulatorRunning, startStandin, withHost, withStandin } = require('./support/processes');

// A reader that serves recorded snapshots of both memories, as the tracker
// reads: it stands for the emulator where each step's memory must be known
// to the byte.
function recordedReader(memories) {
  return {
    memories,
    readInto(address, target, targetOffset = 0, byteLength = target.byteLength - targetOffset) {
      const memory = address >= 0x90000000 ? memories.mem2 : memories.mem1;
      const offset = address - (address >= 0x90000000 ? 0x90000000 : 0x80000000);
      if (memory === undefined) throw Object.assign(new Error('no MEM2'), { code: 'ERR_NO_MEM2' });
      target.set(memory.subarray(offset, offset + byteLength), targetOffset);
    },
  };
}

// Deterministic bytes.
function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state;
  };
}

// MEM1 with a game code and a window of small values at 0x10000: most
// types find many of them, and the rest of memory is zero.
const WINDOW = 0x10000;
const WINDOW_BYTES = 0x4000;
function recordedMemory(seed, size = GUEST_SIZE) {
  const memory = new Uint8Array(size);
  memory.set(Buffer.from('GQLE01'));
  const next = random(seed);
  for (let i = 0; i < WINDOW_BYTES; i++) memory[WINDOW + i] = next() % 5 === 0 ? next() & 0xff : next() % 3;
  return memory;
}

// Changes between steps: some words up, some down, a few set anew.
function changed(memory, seed) {
  const copy = memory.slice();
  const view = new DataView(copy.buffer);
  const next = random(seed);
  for (let i = 0; i < 64; i++) {
    const at = WINDOW + (next() % (WINDOW_BYTES / 4)) * 4;
    const kind = next() % 3;
    if (kind === 0) view.setUint32(at, (view.getUint32(at) + 1 + (next() % 3)) >>> 0);
    else if (kind === 1) view.setUint32(at, (view.getUint32(at) - 1) >>> 0);
    else view.setUint32(at, next());
  }
  return copy;
}

// The model: every position decoded with DataView, compared in plain JS.
const GETTERS = {
  u8: ['getUint8', 1], u16: ['getUint16', 2], u32: ['getUint32', 4], s8: ['getInt8', 1], s16: ['getInt16', 2],
  s32: ['getInt32', 4], f32: ['getFloat32', 4], f64: ['getFloat64', 8],
};
const BITS = { u8: 8, u16: 16, u32: 32, s8: 8, s16: 16, s32: 32 };

// A difference in the type's width: shifts work modulo 2^32.
function wrap(type, number) {
  const shift = 32 - BITS[type];
  return type[0] === 's' ? (number << shift) >> shift : (number << shift) >>> shift;
}

// The test of a condition for a type, as a function of the value and the one before.
function testerFor(type, { op, value, to, tolerance = 0 }) {
  const operand = (number) => (type === 'f32' ? Math.fround(number) : number);
  const near = (x, y, within) => (within > 0 ? Math.abs(x - y) <= within : x === y);
  const a = operand(value);
  const b = operand(to);
  const wraps = BITS[type] !== undefined;
  const tests = {
    equal: (v) => near(v, a, tolerance),
    notEqual: (v) => !near(v, a, tolerance),
    less: (v) => v < a,
    greater: (v) => v > a,
    between: (v) => a <= v && v <= b,
    changed: (v, ref) => !near(v, ref, tolerance),
    unchanged: (v, ref) => near(v, ref, tolerance),
    increased: (v, ref) => v > ref,
    decreased: (v, ref) => v < ref,
    increasedBy: (v, ref) => (wraps ? wrap(type, v - ref) === value : near(v - ref, value, tolerance)),
    decreasedBy: (v, ref) => (wraps ? wrap(type, ref - v) === value : near(ref - v, value, tolerance)),
  };
  return tests[op];
}

function modelScan({ type, aligned = true, memory = 'mem1', steps }) {
  const [getter, width] = GETTERS[type];
  const stride = aligned ? width : 1;
  const names = memory === 'both' ? ['mem1', 'mem2'] : [memory];
  const tester = (condition) => testerFor(type, condition);
  const get = DataView.prototype[getter];
  let candidates = null;
  let unknown = null;
  const counts = [];
  for (const { condition, memories } of steps) {
    const views = Object.fromEntries(names.map((name) => [name, new DataView(memories[name].buffer)]));
    const given = typeof condition === 'string' ? { op: condition } : condition;
    const valueAt = (name, at) => get.call(views[name], at);
    const passes = given.op === 'unknown' ? null : tester(given);
    if (candidates === null && unknown === null) {
      if (given.op === 'unknown') {
        unknown = views;
      } else {
        candidates = [];
        for (const name of names) {
          for (let at = 0; at + width <= memories[name].length; at += stride) {
            const v = valueAt(name, at);
            if (passes(v)) candidates.push({ name, at, value: v, first: v });
          }
        }
      }
    } else {
      const kept = [];
      const consider = (name, at, value, first) => {
        const v = valueAt(name, at);
        if (passes(v, given.against === 'first' ? first : value)) kept.push({ name, at, previous: value, value: v, first });
      };
      if (candidates !== null) {
        for (const { name, at, value, first } of candidates) consider(name, at, value, first);
      } else {
        for (const name of names) {
          for (let at = 0; at + width <= memories[name].length; at += stride) {
            const v = get.call(unknown[name], at);
            consider(name, at, v, v);
          }
        }
      }
      candidates = kept;
      unknown = null;
    }
    counts.push(candidates === null ? names.reduce((sum, name) => sum + Math.floor((memories[name].length - width) / stride) + 1, 0)
      : candidates.length);
  }
  const base = { mem1: 0x80000000, mem2: 0x90000000 };
  return {
    counts,
    rows: (candidates ?? []).map(({ name, at, value, previous, first }) => ({
      address: base[name] + at, memory: name, value, ...(previous !== undefined && { previous }), first,
    })),
  };
}

// Runs the steps through the scanner over the same snapshots.
function scannerRun({ type, aligned, memory, tolerance, steps }) {
  const reader = recordedReader({});
  const scanner = createScanner(reader, { type, aligned, memory, tolerance });
  const counts = steps.map(({ condition, memories }, i) => {
    reader.memories.mem1 = memories.mem1;
    reader.memories.mem2 = memories.mem2;
    return i === 0 ? scanner.first(condition) : scanner.next(condition);
  });
  return { counts, rows: scanner.page(0, scanner.count) };
}

const m0 = recordedMemory(1);
const m1 = changed(m0, 2);
const m2 = changed(m1, 3);
const m3 = changed(m2, 4);
const snapshots = [m0, m1, m2, m3].map((mem1) => ({ mem1 }));

// Floats: a window of f32s, among them NaN, the infinities and -0, that
// move by small amounts.
function floatMemory(values) {
  const memory = new Uint8Array(GUEST_SIZE);
  memory.set(Buffer.from('GQLE01'));
  const view = new DataView(memory.buffer);
  values.forEach((value, i) => view.setFloat32(WINDOW + 4 * i, value));
  return { mem1: memory };
}
const floats = [
  floatMemory([1.5, NaN, Infinity, -0, 0.1, 100, 3.25, -7]),
  floatMemory([1.75, NaN, Infinity, 0, 0.1, 99.99, 3.5, -7]),
  floatMemory([2, NaN, -Infinity, 0, 0.2, 100.01, 3.5, -8]),
];
function f64Memory(values) {
  const memory = new Uint8Array(GUEST_SIZE);
  const view = new DataView(memory.buffer);
  values.forEach((value, i) => view.setFloat64(WINDOW + 8 * i, value));
  return { mem1: memory };
}
const doubles = [f64Memory([0.1, NaN, 2.5]), f64Memory([0.30000000000000004, NaN, 2.5])];

function wiiMemories(seed) {
  const mem2 = new Uint8Array(MEM2_SIZE);
  mem2.set(recordedMemory(seed).subarray(WINDOW, WINDOW + WINDOW_BYTES), 0x3FF0000);
  return { mem1: recordedMemory(seed + 1), mem2 };
}
const wii0 = wiiMemories(10);
const wii1 = { mem1: changed(wii0.mem1, 11), mem2: wii0.mem2.slice() };
new DataView(wii1.mem2.buffer).setUint32(0x3FF0010, 0xDEADBEEF);

const step = (memories, condition) => ({ memories, condition });
const CASES = [
  { type: 'u32', steps: [step(snapshots[0], { op: 'equal', value: 2 }), step(snapshots[1], 'unchanged'), step(snapshots[2], 'unchanged')] },
  { type: 'u32', steps: [step(snapshots[0], 'unknown'), step(snapshots[1], 'increased'), step(snapshots[2], 'changed')] },
  { type: 'u32', steps: [step(snapshots[0], 'unknown'), step(snapshots[1], 'decreased'), step(snapshots[2], { op: 'increasedBy', value: 0, against: 'first' })] },
  { type: 'u8', aligned: false, steps: [step(snapshots[0], { op: 'between', value: 200, to: 250 }), step(snapshots[1], 'changed')] },
  { type: 'u8', steps: [step(snapshots[0], { op: 'equal', value: 2 }), step(snapshots[1], { op: 'equal', value: 2 }),
    step(snapshots[2], 'unchanged')] },
  { type: 's8', steps: [step(snapshots[0], { op: 'equal', value: -1 }), step(snapshots[1], 'unchanged')] },
  { type: 'u16', aligned: false, steps: [step(snapshots[0], { op: 'equal', value: 0x0102 }), step(snapshots[1], 'unchanged')] },
  { type: 's32', steps: [step(snapshots[0], { op: 'equal', value: -1 }), step(snapshots[1], 'changed')] },
  { type: 's32', steps: [step(snapshots[0], 'unknown'), step(snapshots[1], { op: 'increasedBy', value: 1 }),
    step(snapshots[2], { op: 'decreasedBy', value: 0x7FFFFFFF, against: 'first' })] },
  { type: 's16', aligned: false, steps: [step(snapshots[0], 'unknown'), step(snapshots[1], { op: 'decreasedBy', value: 0x7FFF })] },
  { type: 's8', aligned: false, steps: [step(snapshots[0], { op: 'less', value: -100 }), step(snapshots[3], { op: 'greater', value: 0 })] },
  { type: 'u16', steps: [step(snapshots[0], { op: 'greater', value: 0x8000 }), step(snapshots[1], { op: 'increasedBy', value: 1 }),
    step(snapshots[2], 'unchanged')] },
  { type: 'u16', aligned: false, steps: [step(snapshots[0], { op: 'notEqual', value: 0 }), step(snapshots[1], 'decreased')] },
  { type: 's16', steps: [step(snapshots[0], { op: 'less', value: 0 }), step(snapshots[1], { op: 'decreasedBy', value: 1 })] },
  { type: 's32', aligned: false, steps: [step(snapshots[0], { op: 'between', value: -5, to: -1 }), step(snapshots[1], 'changed'),
    step(snapshots[2], { op: 'notEqual', value: 0 })] },
  { type: 'u32', steps: [step(snapshots[0], { op: 'notEqual', value: 0 }), step(snapshots[1], { op: 'decreasedBy', value: 1 }),
    step(snapshots[2], 'changed', { against: 'first' })] },
  { type: 'f32', steps: [step(floats[0], { op: 'notEqual', value: 0 }), step(floats[1], 'unchanged'), step(floats[2], 'changed')] },
  { type: 'f32', steps: [step(floats[0], { op: 'equal', value: 0.1 }), step(floats[1], { op: 'equal', value: 0.1 })] },
  { type: 'f32', tolerance: 0.05, steps: [step(floats[0], { op: 'equal', value: 100, tolerance: 0.05 }),
    step(floats[1], { op: 'between', value: 99, to: 101 }), step(floats[2], { op: 'increasedBy', value: 0.02, tolerance: 0.001 })] },
  { type: 'f32', steps: [step(floats[0], 'unknown'), step(floats[1], 'increased'), step(floats[2], 'increased')] },
  { type: 'f32', steps: [step(floats[0], { op: 'equal', value: NaN })] },
  { type: 'f64', steps: [step(doubles[0], { op: 'greater', value: 0 }), step(doubles[1], { op: 'equal', value: 0.3, tolerance: 1e-9 })] },
  { type: 'u32', memory: 'both', steps: [step(wii0, { op: 'between', value: 1, to: 0x20000 }), step(wii1, 'unchanged')] },
  { type: 'u32', memory: 'mem2', steps: [step(wii0, 'unknown'), step(wii1, 'increased')] },
];

test('scan sequences over recorded snapshots find what a plain model of the same steps finds', () => {
  for (const { steps, ...options } of CASES) {
    const label = `${options.type} ${steps.map((s) => JSON.stringify(s.condition)).join(', ')}`;
    const expected = modelScan({ ...options, steps });
    const actual = scannerRun({ ...options, steps });
    assert.deepEqual(actual.counts, expected.counts, label);
    assert.deepEqual(actual.rows, expected.rows, label);
  }
});

// A model of steps that keep millions of candidates, and of undo: each
// step a flag a position, whether it is still a candidate, beside the
// step's memories; undo drops the last step. Gives each step's count and
// rows: all of them when few, else the first, middle and last three.
const FEW = 200;
const windowsOf = (count) => (count <= FEW ? [[0, count]] : [[0, 3], [count >> 1, 3], [count - 3, 3]]);

function positionModel({ type, aligned = true, memory = 'mem1', steps }) {
  const [getter, width] = GETTERS[type];
  const stride = aligned ? width : 1;
  const names = memory === 'both' ? ['mem1', 'mem2'] : [memory];
  const base = { mem1: 0x80000000, mem2: 0x90000000 };
  const levels = [];
  return steps.map((step) => {
    if (step === 'undo') {
      levels.pop();
    } else {
      const given = typeof step.condition === 'string' ? { op: step.condition } : step.condition;
      const passes = given.op === 'unknown' ? () => true : testerFor(type, given);
      const before = levels.at(-1);
      const ref = given.against === 'first' ? levels[0] : before;
      const level = { views: {}, alive: {}, count: 0 };
      for (const name of names) {
        const view = new DataView(step.memories[name].buffer);
        const alive = new Uint8Array(Math.floor((view.byteLength - width) / stride) + 1);
        for (let i = 0; i < alive.length; i++) {
          if (before !== undefined && !before.alive[name][i]) continue;
          const v = view[getter](i * stride);
          if (before === undefined ? passes(v) : passes(v, ref.views[name][getter](i * stride))) {
            alive[i] = 1;
            level.count++;
          }
        }
        level.views[name] = view;
        level.alive[name] = alive;
      }
      levels.push(level);
    }
    const last = levels.at(-1);
    const rowAt = (name, at) => ({
      address: base[name] + at, memory: name, value: last.views[name][getter](at),
      ...(levels.length > 1 && { previous: levels.at(-2).views[name][getter](at) }),
      first: levels[0].views[name][getter](at),
    });
    const rows = windowsOf(last.count).map(([start, n]) => {
      const window = [];
      let index = 0;
      for (const name of names) {
        const alive = last.alive[name];
        for (let i = 0; i < alive.length && window.length < n; i++) {
          if (alive[i] && index++ >= start) window.push(rowAt(name, i * stride));
        }
      }
      return window;
    });
    return { count: last.count, rows };
  });
}

// The same steps through the scanner: each step's count and rows as the model gives them.
function scannerSteps({ type, aligned, memory, steps }) {
  const reader = recordedReader({});
  const scanner = createScanner(reader, { type, aligned, memory });
  return steps.map((step, i) => {
    let count;
    if (step === 'undo') {
      count = scanner.undo();
    } else {
      Object.assign(reader.memories, step.memories);
      count = i === 0 ? scanner.first(step.condition) : scanner.next(step.condition);
    }
    assert.equal(scanner.count, count);
    return { count, rows: windowsOf(count).map(([start, n]) => scanner.page(start, n)) };
  });
}

// Mostly zeros: these keep millions of candidates, which a step holds as a
// bitmap beside its snapshot, until a step that keeps few holds a list.
const DENSE_CASES = [
  { type: 'u8', aligned: false, steps: [step(snapshots[0], 'unknown'), step(snapshots[1], 'unchanged'), step(snapshots[2], 'changed'),
    'undo', step(snapshots[2], { op: 'decreased', against: 'first' }), 'undo', 'undo', step(snapshots[1], 'changed')] },
  { type: 'u16', steps: [step(snapshots[0], { op: 'equal', value: 0 }), step(snapshots[1], 'unchanged'),
    step(snapshots[2], { op: 'notEqual', value: 0 }), 'undo', step(snapshots[2], { op: 'unchanged', against: 'first' }),
    step(snapshots[3], { op: 'increased', against: 'first' })] },
  { type: 'f32', memory: 'both', steps: [step(wii0, { op: 'less', value: 1 }), step(wii1, 'unchanged'), step(wii0, 'changed'), 'undo',
    step(wii1, { op: 'equal', value: 0 })] },
];

test('steps that keep millions of candidates, then few, and undo across them, find what a model of each position finds', () => {
  for (const { steps, ...options } of DENSE_CASES) {
    const expected = positionModel({ ...options, steps });
    const actual = scannerSteps({ ...options, steps });
    assert.ok(expected.some(({ count }) => count > 2 ** 22) && expected.some(({ count }) => count <= FEW), options.type);
    actual.forEach((got, i) => assert.deepEqual(got, expected[i], `${options.type} step ${i}: ${JSON.stringify(steps[i].condition ?? steps[i])}`));
  }
});

test('text and byte patterns: found at any byte, narrowed by their changes', () => {
  const mem1 = new Uint8Array(GUEST_SIZE);
  mem1.set(Buffer.from('GQLE01'));
  mem1.set(Buffer.from('Link\0Zelda\0Link'), 0x1001);
  mem1.set([0x12, 0x34, 0x99, 0xAB, 0x12, 0x34, 0x00, 0xAB], 0x20003);
  const reader = recordedReader({ mem1 });
  const text = createScanner(reader, { type: 'text' });
  assert.equal(text.first({ op: 'equal', value: 'Link' }), 2);
  assert.deepEqual(text.page().map((row) => [row.address, row.value]), [[0x80001001, 'Link'], [0x8000100C, 'Link']]);
  reader.memories.mem1 = mem1.slice();
  reader.memories.mem1.set(Buffer.from('Lank'), 0x1001);
  assert.equal(text.next('changed'), 1);
  assert.deepEqual(text.page(), [{ address: 0x80001001, memory: 'mem1', value: 'Lank', previous: 'Link', first: 'Link' }]);
  assert.deepEqual(text.fields(), { '0x80001001': { address: 0x80001001, type: 'str:4' } });
  assert.equal(text.undo(), 2);
  assert.throws(() => text.next({ op: 'equal', value: 'Zelda' }), /the value is 5 bytes, and the candidates 4/);

  const bytes = createScanner(recordedReader({ mem1 }), { type: 'bytes' });
  assert.equal(bytes.first({ op: 'equal', value: '12 34 ?? ab' }), 2);
  assert.deepEqual(bytes.page().map((row) => [row.address, row.value]), [[0x80020003, '123499ab'], [0x80020007, '123400ab']]);
  assert.equal(bytes.next({ op: 'equal', value: '1234 00 ab' }), 1);
  assert.equal(bytes.page()[0].address, 0x80020007);
});

test('bad input is refused with a clear error, and leaves the candidates as they were', () => {
  const reader = recordedReader({ mem1: m0 });
  const scanner = createScanner(reader, { type: 'u8' });
  const cases = [
    [() => scanner.first({ op: 'equal', value: 300 }), /^RangeError: value 300 doesn't fit a u8 \(a whole number from 0 to 255\)$/],
    [() => scanner.first({ op: 'equal', value: 1.5 }), /value 1.5 doesn't fit a u8/],
    [() => scanner.first({ op: 'between', value: 9, to: 1 }), /^RangeError: the range is the wrong way round: 9 to 1; give the lower bound first$/],
    [() => scanner.first({ op: 'increased' }), /^RangeError: unknown op: increased; the ops are equal notEqual less greater between unknown$/],
    [() => scanner.next('increased'), /^ScanError: no candidates yet: run a first scan$/],
    [() => scanner.first({ op: 'equal', value: 1, tolerance: 0.5 }), /a tolerance is for f32 and f64, not u8/],
    [() => createScanner(reader, { type: 'u64' }), /unknown type: u64; the types are u8 u16 u32 s8 s16 s32 f32 f64 text bytes/],
    [() => createScanner(reader, { type: 'f32' }).first({ op: 'equal', value: 1e39 }), /value 1e\+39 doesn't fit an f32/],
    [() => createScanner(reader, { type: 'bytes' }).first({ op: 'equal', value: '12 3' }), /a byte pattern is pairs of hex digits/],
    [() => createScanner(reader, { type: 'text' }).first('unknown'), /a text scan starts from a value, not an unknown one/],
    [() => createScanner(reader, { type: 'text' }).first({ op: 'less', value: 'a' }), /less compares numbers/],
    [() => createScanner(reader, { memory: 'mem2' }).first('unknown'), /^ScanError: the game has no MEM2 \(a GameCube game\): scan MEM1$/],
  ];
  for (const [run, message] of cases) assert.throws(run, (error) => message.test(`${error.name}: ${error.message}`), String(message));
  assert.equal(scanner.first({ op: 'equal', value: 2 }) > 0, true);
  const count = scanner.count;
  assert.throws(() => scanner.next({ op: 'increasedBy', value: 256 }), /by 256 doesn't fit a u8/);
  assert.throws(() => scanner.next({ op: 'equal', value: 2, against: 'middle' }), /against must be last or first/);
  // Another game: the candidates are kept.
  reader.memories.mem1 = m1.slice();
  reader.memories.mem1.set(Buffer.from('RSBE01'));
  assert.throws(() => scanner.next('unchanged'), /^ScanError: the game is another now \("RSBE01", the candidates are for "GQLE01"\)/);
  assert.equal(scanner.count, count);
  assert.equal(scanner.steps, 1);
});

// In a fresh host process: the scanner over the tracker's attachment.
const scanSteps = (q, steps) => {
  // First: a sanitizer run names its build of the add-on there.
  const tracker = require('./tracker-addon');
  const { createScanner: create } = require('../../lib/scan');
  globalThis.scanner ??= create(tracker, { type: 'u32', memory: globalThis.memory ?? 'mem1' });
  const done = [];
  for (const [kind, condition] of steps) {
    if (kind === 'attach') {
      const status = tracker.attach();
      done.push(status.attached);
      globalThis.readsWay = status.reads?.way;
    }
    else if (kind === 'wait') {
      const end = Date.now() + condition;
      while (Date.now() < end);
    } else {
      try {
        done.push(kind === 'page' ? globalThis.scanner.page() : globalThis.scanner[kind](condition));
      } catch (error) {
        done.push({ error: error.code, message: error.message });
      }
    }
  }
  return done;
};

// The stand-in's memories as it fills them: MEM1's game code, zeros, and
// from 0x40 words that hold their own offsets; MEM2's words hold their own
// addresses. Its counter (at 0x20) is left 0: the pages below skip it, and
// no value scanned for is one it reaches.
function standinMemories() {
  const mem1 = new Uint8Array(GUEST_SIZE);
  const mem2 = new Uint8Array(MEM2_SIZE);
  const view1 = new DataView(mem1.buffer);
  const view2 = new DataView(mem2.buffer);
  for (let at = 0x40; at < GUEST_SIZE; at += 4) view1.setUint32(at, at);
  for (let at = 0; at < MEM2_SIZE; at += 4) view2.setUint32(at, 0x90000000 + at);
  mem1.set(Buffer.from('GQLE01'));
  return { mem1, mem2 };
}

// First scans of the stand-in, each with the pages of candidates compared
// ([start, count], a start below 0 from the end).
const STANDIN_SCANS = [
  [{ type: 'u32' }, { op: 'equal', value: 0x1234 }, [[0, 5]]],
  [{ type: 'u32' }, { op: 'notEqual', value: 0x1234 }, [[16, 20], [-20, 20]]],
  [{ type: 'u32', memory: 'both' }, { op: 'between', value: 0x1000000, to: 0x1000010 }, [[0, 10]]],
  [{ type: 'u32', memory: 'both' }, { op: 'greater', value: 0x93FFFFF0 }, [[0, 10]]],
  [{ type: 'u16', aligned: false }, { op: 'greater', value: 0xFFF0 }, [[0, 20], [-20, 20]]],
  [{ type: 'u8' }, { op: 'equal', value: 0x9B }, [[0, 5], [-5, 5]]],
  [{ type: 'f32', memory: 'mem2' }, { op: 'between', value: -1e-30, to: -1e-35 }, [[0, 5]]],
  [{ type: 'bytes' }, { op: 'equal', value: '00 ?? 12 34' }, [[0, 3], [-3, 3]]],
  [{ type: 'text' }, { op: 'equal', value: 'GQLE' }, [[0, 5]]],
];

// In a fresh host process: attaches, and runs each first scan.
const firstScans = (q, cases) => {
  const tracker = require('./tracker-addon');
  const { createScanner: create } = require('../../lib/scan');
  const { reads } = tracker.attach();
  return {
    way: reads?.way,
    results: cases.map(([options, condition, pages]) => {
      const scanner = create(tracker, options);
      const count = scanner.first(condition);
      return { count, pages: pages.map(([start, n]) => scanner.page(start < 0 ? count + start : start, n)) };
    }),
  };
};

for (const closeObject of [false, true]) {
  // Read mapped, where the platform maps the emulator's object, or by system call.
  const way = process.platform === 'linux' && !closeObject ? 'mapped' : 'system-calls';
  const label = closeObject ? ' (read by system call)' : '';
  test(`against the stand-in${label}, the counter is the one word that keeps increasing; once it has gone the candidates wait for the same game`,
    { skip: skipIfEmulatorRunning() }, () => withHost(async (host) => {
      const standin = await startStandin({ closeObject });
      let again;
      try {
        const wait = ['wait', 30];
        const { value: found } = await host.run(scanSteps, [['attach'], ['first', 'unknown'], wait, ['next', 'increased'], wait,
          ['next', 'increased'], wait, ['next', 'increased']]);
        assert.equal(found[0], true);
        assert.equal((await host.run(() => globalThis.readsWay)).value, way);
        assert.equal(found[1], GUEST_SIZE / 4);
        assert.deepEqual(found.slice(2), [1, 1, 1]);
        const { value: [[row]] } = await host.run(scanSteps, [['page']]);
        assert.equal(row.address, 0x80000020);
        assert.ok(row.value > row.previous && row.previous > row.first, JSON.stringify(row));

        await standin.stop();
        const { value: gone } = await host.run(scanSteps, [['next', 'increased']]);
        assert.equal(gone[0].error, 'ERR_EMULATOR_GONE');
        assert.match(gone[0].message, /^the emulator has gone \(.+\); the 1 candidates are kept: attach again \(the same game\) and scan on$/);
        again = await startStandin({ closeObject });
        // The new stand-in counts from 1 again.
        const { value: back } = await host.run(scanSteps, [['attach'], wait, ['next', 'decreased'], wait, ['next', 'increased'],
          ['page']]);
        assert.deepEqual(back.slice(0, 3), [true, 1, 1]);
        assert.equal(back[3][0].address, 0x80000020);
      } finally {
        await standin.stop();
        await again?.stop();
      }
    }));

  test(`a MEM2 scan in a GameCube game is refused; in a Wii program, both memories are scanned${label}`,
    { skip: skipIfEmulatorRunning() }, () => withHost(async (host) => {
      await withStandin({ closeObject }, async () => {
        await host.run(() => { globalThis.memory = 'both'; });
        const { value } = await host.run(scanSteps, [['attach'], ['first', { op: 'equal', value: 0x1000 }]]);
        assert.deepEqual(value, [true, { error: 'ERR_NO_MEM2', message: 'the game has no MEM2 (a GameCube game): scan MEM1' }]);
      });
      await withStandin({ layout: 'object-wii', closeObject }, async () => {
        // Words hold their own offsets in MEM1, their own addresses in MEM2.
        const { value } = await host.run(scanSteps, [['attach'], ['first', { op: 'equal', value: 0x90001000 }], ['page']]);
        assert.equal((await host.run(() => globalThis.readsWay)).value, way);
        assert.deepEqual(value[1], 1);
        assert.deepEqual(value[2].map((row) => [row.address, row.memory]), [[0x90001000, 'mem2']]);
      });
    }));

  test(`first scans of the stand-in${label} find what the same scans of its bytes, recorded, find`,
    { skip: skipIfEmulatorRunning() }, () => withStandin({ layout: 'object-wii', closeObject }, () => withHost(async (host) => {
      const { value } = await host.run(firstScans, STANDIN_SCANS);
      assert.equal(value.way, way);
      const reader = recordedReader(standinMemories());
      STANDIN_SCANS.forEach(([options, condition, pages], i) => {
        const scanner = createScanner(reader, options);
        const count = scanner.first(condition);
        const expected = { count, pages: pages.map(([start, n]) => scanner.page(start < 0 ? count + start : start, n)) };
        assert.deepEqual(value.results[i], expected, JSON.stringify([options, condition]));
      });
    })));
}

test("with the emulator's memory size override, a scan covers each memory to its end, and a next step refuses other sizes",
  { skip: (process.platform !== 'linux' && 'Windows tells no memory object by its name') || skipIfEmulatorRunning() },
  () => withHost(async (host) => {
    await withStandin({ layout: 'override', mem1Bytes: 0x4000000, mem2Bytes: 0x8000000 }, async () => {
      await host.run(() => { globalThis.memory = 'both'; });
      // Words hold their own offsets in MEM1, their own addresses in MEM2.
      const { value } = await host.run(scanSteps, [['attach'], ['first', { op: 'equal', value: 0x3FFFFFC }], ['page'],
        ['first', { op: 'equal', value: 0x97FFFFFC }], ['page']]);
      assert.deepEqual([value[2], value[4]].map((rows) => rows.map((row) => [row.address, row.memory])),
        [[[0x83FFFFFC, 'mem1']], [[0x97FFFFFC, 'mem2']]]);
    });
    await withStandin({ layout: 'object-wii' }, async () => {
      const { value } = await host.run(scanSteps, [['attach'], ['next', { op: 'unchanged' }]]);
      assert.deepEqual(value[1].error, 'ERR_OTHER_GAME');
      assert.match(value[1].message, /^the emulator's memories are of other sizes now/);
    });
  }));

// In the host, after scanSteps: a first scan for value by the scanner
// there, and then the error of a read of the same memory.
const scanThenRead = (q, value) => {
  const tracker = require('./tracker-addon');
  const { scanner } = globalThis;
  const outcome = {};
  try {
    outcome.found = scanner.first({ op: 'equal', value });
  } catch (error) {
    Object.assign(outcome, { error: error.code, message: error.message, cause: error.cause?.code });
  }
  try {
    tracker.readInto(0x80000000, new Uint8Array(16));
  } catch (error) {
    outcome.readError = error.message;
  }
  return { ...outcome, count: scanner.count, addresses: scanner.page().map((row) => row.address) };
};

for (const [change, what, value] of [['truncate', 'shrunk', 0], ['swap', 'let go for a new one', 0x1234]]) {
  test(`an object ${what} before a first scan fails the scan with the read's error, finds nothing in its old bytes, and the host stands`,
    { skip: (process.platform !== 'linux' && 'the object is mapped on Linux only') || skipIfEmulatorRunning() },
    () => withStandin({ layout: 'object-wii' }, (standin) => withHost(async (host) => {
      const { value: before } = await host.run(scanSteps, [['attach'], ['first', { op: 'equal', value: 0x1234 }]]);
      assert.deepEqual(before, [true, 1]);
      assert.equal((await host.run(() => globalThis.readsWay)).value, 'mapped');
      assert.equal(await standin.ask(change), 'done');
      // Scanned for what the old bytes hold: the zeros a shrunk object
      // leaves in its place, the word an object let go still holds.
      const { value: after } = await host.run(scanThenRead, value);
      assert.equal(after.found, undefined, JSON.stringify(after));
      assert.deepEqual(after, {
        error: 'ERR_EMULATOR_GONE', message: `the emulator has gone (${after.readError})`, cause: 'ERR_GAME_STOPPED',
        readError: after.readError, count: 1, addresses: [0x80001234],
      });
      assert.match(after.readError, /^the emulator's game has stopped: its guest memory is gone/);
    })));
}

const tsc = require('node:path').join(__dirname, '..', 'node_modules', 'typescript', 'bin', 'tsc');
const skipTypes = (process.platform === 'win32' && 'the typings are the same on every platform, and Wine makes no folder link tsc resolves')
  || (!require('node:fs').existsSync(tsc) && !process.env.CI && 'TypeScript is not installed: run npm ci');

test('the typings of quellor/scan serve CommonJS and ES module projects (nodenext)', { skip: skipTypes }, () => {
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const { spawnSync } = require('node:child_process');
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-scan-types-'));
  try {
    for (const type of ['commonjs', 'module']) {
      const dir = path.join(scratch, type);
      fs.mkdirSync(path.join(dir, 'node_modules'), { recursive: true });
      fs.symlinkSync(path.join(__dirname, '..'), path.join(dir, 'node_modules', 'quellor'), 'dir');
      fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'user', private: true, type }));
      fs.copyFileSync(path.join(__dirname, 'types', 'scan.ts'), path.join(dir, 'scan.ts'));
      const run = spawnSync(process.execPath, [tsc, '--noEmit', '--strict', '--module', 'nodenext',
        '--moduleResolution', 'nodenext', '--target', 'es2022', path.join(dir, 'scan.ts')], { cwd: dir, encoding: 'utf8' });
      assert.equal(run.status, 0, `${type}: ${run.stdout}${run.stderr}`);
    }
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});

test('quellor/scan loads as an ES module with the same exports', async () => {
  const esm = await import('../lib/scan.mjs');
  const cjs = require('../lib/scan');
  assert.equal(esm.default, cjs);
  for (const name of ['createScanner', 'Scanner', 'ScanError', 'TYPE_NAMES', 'FIRST_OPS', 'NEXT_OPS']) assert.equal(esm[name], cjs[name], name);
});

test('a first scan that keeps millions of candidates keeps each once, in order, across the pieces it gathers them in', () => {
  const scanner = createScanner(recordedReader({ mem1: m0 }), { type: 'u16' });
  const view = new DataView(m0.buffer);
  const zeros = [];
  for (let at = 0; at < GUEST_SIZE; at += 2) if (view.getUint16(at) === 0) zeros.push(at);
  assert.equal(scanner.first({ op: 'equal', value: 0 }), zeros.length);
  assert.ok(zeros.length > 2 ** 20 * 4, String(zeros.length));
  for (const start of [0, 2 ** 14 - 1, 2 ** 16 + 5, 2 ** 20 - 1, 2 ** 20, zeros.length - 3]) {
    assert.deepEqual(scanner.page(start, 3).map((row) => row.address - 0x80000000), zeros.slice(start, start + 3), String(start));
  }
});

test('a step that would take the scanner past its bound is refused before it allocates, and the candidates stay', () => {
  const reader = recordedReader({ mem1: m0 });
  const scanner = createScanner(reader, { type: 'u8', maxMemoryMiB: 40 });
  assert.equal(scanner.first('unknown'), GUEST_SIZE);
  reader.memories.mem1 = m1;
  const before = process.memoryUsage().arrayBuffers;
  assert.throws(() => scanner.next('unchanged'), (error) => error.name === 'ScanError' && error.code === 'ERR_SCAN_MEMORY'
    && error.message === 'the scan needs 64 MiB, over the scanner\'s bound of 40 MiB (32 MiB held for its candidates, snapshots '
      + 'and undo): raise the bound (maxMemoryMiB; quellor scan --max-memory MiB), or narrow the scan (one memory, aligned '
      + 'numbers, a value for unknown, fewer steps kept)');
  assert.ok(process.memoryUsage().arrayBuffers - before < 2 ** 20, 'nothing allocated');
  assert.deepEqual([scanner.count, scanner.steps], [GUEST_SIZE, 1]);
  // A first scan is refused the same way, and the search it would replace stays.
  assert.throws(() => scanner.first({ op: 'notEqual', value: 1 }), { code: 'ERR_SCAN_MEMORY', message: /needs 6\d MiB/ });
  assert.deepEqual([scanner.count, scanner.steps], [GUEST_SIZE, 1]);
  assert.throws(() => createScanner(reader, { maxMemoryMiB: 0 }), /^RangeError: maxMemoryMiB must be a number above 0: 0$/);
  // Room for it: the same step goes through.
  const roomy = createScanner(reader, { type: 'u8', maxMemoryMiB: 80 });
  roomy.first('unknown');
  reader.memories.mem1 = m2;
  assert.ok(roomy.next('unchanged') > GUEST_SIZE - 1000);
});

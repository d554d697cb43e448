'use strict';
// quellor/scan: find the address of a value by scanning guest memory, then
// narrowing the candidates as the value changes in the game. A step reads
// the memory into a snapshot through quellor/tracker (one readInto a
// memory) and compares natively; a first scan for a value compares the
// emulator's memory where it lies instead, where reads are mapped, with no
// snapshot. A step keeps its candidates the smaller way: as typed arrays
// of offsets and of the values it saw (a list), or, when that would take
// more, as a bitmap of its positions beside its snapshot of the memory. A
// first scan for an unknown value keeps its snapshot alone. What the
// scanner holds, undo steps too, has a bound, checked before each
// allocation.
const { hex } = require('./hex');
const guest = require('./guest');
const { DEFAULT_SIZES, MEMORY_NUMBERS } = require('./memory');
const tracker = require('./tracker');
const { FLOAT_TYPE_NAMES, SCAN_TYPE_NAMES, scanType } = require('./types');
const { writeWatchFile } = require('./watchfile');

const native = require('./loader').loadAddon('quellor_tracker');

const MEMORIES = Object.freeze({
  mem1: Object.freeze({ name: 'MEM1', base: guest.MIRRORS.cached }),
  mem2: Object.freeze({ name: 'MEM2', base: guest.MEM2_MIRRORS.cached }),
});
const MEMORY_CHOICES = Object.freeze({ mem1: ['mem1'], mem2: ['mem2'], both: ['mem1', 'mem2'] });

// The comparisons, numbered by the add-on (SCAN_OPS): unknown has none, a
// first scan that keeps every position.
const OP_CODES = native.SCAN_OPS;
const opOf = (code, op) => Object.freeze({ code, ...op });
// Which take a value, two, or compare with a previous step's values.
const OPS = Object.freeze({
  equal: opOf(OP_CODES.equal, { values: 1, first: true }),
  notEqual: opOf(OP_CODES.notEqual, { values: 1, first: true }),
  less: opOf(OP_CODES.less, { values: 1, first: true, ordered: true }),
  greater: opOf(OP_CODES.greater, { values: 1, first: true, ordered: true }),
  between: opOf(OP_CODES.between, { values: 2, first: true, ordered: true }),
  unknown: opOf(-1, { values: 0, first: true }),
  changed: opOf(OP_CODES.changed, { values: 0, relative: true }),
  unchanged: opOf(OP_CODES.unchanged, { values: 0, relative: true }),
  increased: opOf(OP_CODES.increased, { values: 0, relative: true, ordered: true }),
  decreased: opOf(OP_CODES.decreased, { values: 0, relative: true, ordered: true }),
  increasedBy: opOf(OP_CODES.increasedBy, { values: 1, relative: true, ordered: true }),
  decreasedBy: opOf(OP_CODES.decreasedBy, { values: 1, relative: true, ordered: true }),
});
const FIRST_OPS = Object.freeze(Object.keys(OPS).filter((name) => OPS[name].first));
const NEXT_OPS = Object.freeze(Object.keys(OPS).filter((name) => name !== 'unknown'));

// A sweep's output is gathered in pieces of up to this many candidates, and the
// memory in parts of this many bytes, between which progress is told.
const FIRST_PIECE_CANDIDATES = 1 << 14;
const PIECE_CANDIDATES = 1 << 20;
const PART_BYTES = 8 << 20;
const DEFAULT_PAGE = 20;
// The bound on what a scanner holds, unless told another: room for an
// unaligned unknown scan of both memories and several steps of undo, and
// an error, not a machine swapping or a failed allocation, well before
// what a runaway search (an unaligned f64 list of both memories: 5 GiB)
// would take.
const DEFAULT_MAX_MEMORY_MIB = 1024;
const MIB = 2 ** 20;
// A bitmap is 64-bit words; a dense step's index of it counts its bits
// every RANK_BLOCK_BYTES bytes, for page() to find the Nth candidate.
const bitmapBytes = (positions) => Math.ceil(positions / 64) * 8;
const RANK_BLOCK_BYTES = 512;
const rankBytes = (bits) => (Math.ceil(bits.length / RANK_BLOCK_BYTES) + 1) * 4;
const POPCOUNT = Uint8Array.from({ length: 256 }, (_, byte) => byte.toString(2).replace(/0/g, '').length);
// What a first scan's sweep into a list gives when a bitmap would take less.
const DENSE = Symbol('dense');
const DEFAULT_WATCH_LIMIT = 100;
const GAME_CODE = guest.guestType('str:6');

class ScanError extends Error {
  constructor(message, code, cause) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'ScanError';
    this.code = code;
  }
}

// A number for a type, checked to fit it.
function numberFor(type, value, what = 'value') {
  if (typeof value !== 'number') throw new TypeError(`${what} must be a number: ${String(value)}`);
  if (type.float) {
    if (Number.isFinite(value) && Math.abs(value) > type.largest) {
      throw new RangeError(`${what} ${value} doesn't fit an ${type.name} (at most ${type.largest} either way)`);
    }
    return value;
  }
  if (!Number.isInteger(value) || value < type.least || value > type.most) {
    throw new RangeError(`${what} ${value} doesn't fit a ${type.name} (a whole number from ${type.least} to ${type.most})`);
  }
  return value;
}

// A condition as given: an op's name, or { op, value, to, against, tolerance }.
function conditionOf(condition, allowed) {
  const given = typeof condition === 'string' ? { op: condition } : condition;
  if (typeof given !== 'object' || given === null) throw new TypeError('a condition is an op\'s name or { op, value, to, against }');
  if (!allowed.includes(given.op)) throw new RangeError(`unknown op: ${String(given.op)}; the ops are ${allowed.join(' ')}`);
  return given;
}

// The guest's bytes from address into buffer, the tracker's failures told
// as the scanner's: kept, what a failed step leaves the user.
function readMemory(tracker, address, buffer, kept = '') {
  try {
    tracker.readInto(address, buffer, 0, buffer.byteLength);
  } catch (error) {
    if (error.code === 'ERR_NO_MEM2') {
      throw new ScanError('the game has no MEM2 (a GameCube game): scan MEM1', 'ERR_NO_MEM2', error);
    }
    if (error.code === 'ERR_NOT_ATTACHED') {
      throw new ScanError(`not attached to an emulator: attach first${kept}`, 'ERR_NOT_ATTACHED', error);
    }
    throw new ScanError(`the emulator has gone (${error.message})${kept}`, 'ERR_EMULATOR_GONE', error);
  }
}

const positionsIn = (byteLength, width, stride) => (byteLength < width ? 0 : Math.floor((byteLength - width) / stride) + 1);


class Scanner {
  #tracker;
  #type;
  #memories;
  #aligned;
  #tolerance;
  #onProgress;
  #maxMemoryMiB;
  // The memories' sizes in bytes that the steps were taken over.
  #sizes = DEFAULT_SIZES;
  // The steps so far, each { gameCode, parts }. A part is a list,
  // { memory, offsets, values, first } (first the values themselves in a
  // first step), or dense, { memory, dense: true, bits, count, values }:
  // values the step's snapshot, bits its candidates' positions (null: every
  // one), their first values the first step's snapshot.
  #steps = [];
  // Held while a step runs: the steps a first scan replaces once it ends,
  // the parts it has made, and the bytes of what it allocated for itself.
  #setAside = [];
  #building = [];
  #workingBytes = 0;
  #width = 0;
  #pattern = new Uint8Array(0);
  #mask = new Uint8Array(0);
  #scratch = new Map();
  // A snapshot of each memory that steps a first scan replaced held, kept
  // for the next snapshot: a new one's pages cost more to fault in than
  // the copy into them.
  #spare = new Map();
  #params = new Float64Array(native.SCAN_STEP_PARAMS);

  constructor(tracker, {
    type = 'u32', memory = 'mem1', aligned = true, tolerance = 0, onProgress, maxMemoryMiB = DEFAULT_MAX_MEMORY_MIB,
  } = {}) {
    if (typeof tracker?.readInto !== 'function') throw new TypeError('the first argument is quellor/tracker (its readInto)');
    const row = scanType(type);
    if (!Object.hasOwn(MEMORY_CHOICES, memory)) throw new RangeError(`memory must be mem1, mem2 or both: ${String(memory)}`);
    if (typeof aligned !== 'boolean') throw new TypeError(`aligned must be true or false: ${String(aligned)}`);
    if (typeof tolerance !== 'number' || !(tolerance >= 0) || tolerance === Infinity) {
      throw new RangeError(`tolerance must be a number of 0 or more: ${String(tolerance)}`);
    }
    if (onProgress !== undefined && typeof onProgress !== 'function') throw new TypeError('onProgress must be a function');
    if (typeof maxMemoryMiB !== 'number' || !(maxMemoryMiB > 0)) {
      throw new RangeError(`maxMemoryMiB must be a number above 0: ${String(maxMemoryMiB)}`);
    }
    this.#tracker = tracker;
    this.#maxMemoryMiB = maxMemoryMiB;
    this.#type = row;
    this.#memories = MEMORY_CHOICES[memory];
    this.#aligned = aligned;
    this.#tolerance = tolerance;
    this.#onProgress = onProgress;
    if (!row.pattern) this.#width = row.byteLength;
    this.type = type;
    this.memory = memory;
  }

  // Bytes between a sweep's positions: the value's size when aligned (text
  // and patterns at any byte).
  get #stride() {
    return this.#aligned && !this.#type.pattern ? this.#width : 1;
  }

  get steps() {
    return this.#steps.length;
  }

  get gameCode() {
    return this.#steps.at(-1)?.gameCode;
  }

  get count() {
    const step = this.#steps.at(-1);
    if (step === undefined) return 0;
    return step.parts.reduce((sum, part) => sum + this.#partCount(part), 0);
  }

  #partCount(part) {
    return part.dense ? part.count : part.offsets.length;
  }

  #partBytes(part) {
    if (part.dense) return part.values.byteLength + (part.bits === null ? 0 : part.bits.byteLength + rankBytes(part.bits));
    return part.offsets.byteLength + part.values.byteLength + (part.first === part.values ? 0 : part.first.byteLength);
  }

  // Everything the scanner holds: its steps, a running step's, and its
  // buffers for reading.
  #heldBytes() {
    let bytes = this.#workingBytes;
    for (const step of [...this.#steps, ...this.#setAside]) for (const part of step.parts) bytes += this.#partBytes(part);
    for (const part of this.#building) bytes += this.#partBytes(part);
    for (const buffer of [...this.#scratch.values(), ...this.#spare.values()]) bytes += buffer.byteLength;
    return bytes;
  }

  // Refuses, before it is allocated, what would take the scanner past its bound.
  #reserve(bytes) {
    const held = this.#heldBytes();
    if (held + bytes <= this.#maxMemoryMiB * MIB) return;
    const mib = (n) => Math.ceil(n / MIB);
    throw new ScanError(`the scan needs ${mib(held + bytes)} MiB, over the scanner's bound of ${this.#maxMemoryMiB} MiB `
      + `(${mib(held)} MiB held for its candidates, snapshots and undo): raise the bound (maxMemoryMiB; `
      + 'quellor scan --max-memory MiB), or narrow the scan (one memory, aligned numbers, a value for unknown, fewer steps kept)',
    'ERR_SCAN_MEMORY');
  }

  // A typed array for a running step, within the bound.
  #take(Type, length) {
    const bytes = length * Type.BYTES_PER_ELEMENT;
    this.#reserve(bytes);
    const array = new Type(length);
    this.#workingBytes += bytes;
    return array;
  }

  #drop(...arrays) {
    for (const array of arrays) if (array !== undefined) this.#workingBytes -= array.byteLength;
  }

  // The bytes left under the bound.
  #room() {
    return this.#maxMemoryMiB * MIB - this.#heldBytes();
  }

  // A part done: held as the step's from now on.
  #built(part) {
    this.#building.push(part);
    this.#workingBytes = 0;
    // A snapshot kept by a dense part is its own: the next read takes a new one.
    if (part.dense && this.#scratch.get(part.memory) === part.values) this.#scratch.delete(part.memory);
  }

  // A step's allocations made and let go, out of memory or not: an error
  // that says so, the candidates as they were.
  #ended(error) {
    this.#building = [];
    this.#setAside = [];
    this.#workingBytes = 0;
    if (error instanceof RangeError && /allocation failed/i.test(error.message)) {
      return new ScanError(`out of memory for the scan (${error.message}): narrow the scan (one memory, aligned numbers, `
        + 'a value for unknown, fewer steps kept), or close programs', 'ERR_SCAN_MEMORY', error);
    }
    return error;
  }

  // The values a condition compares with, checked for the type, and for
  // text and patterns the bytes: { numbers: [a, b], pattern }.
  #operands(given, op, isFirst) {
    if (this.#type.pattern) {
      if (op.ordered) throw new RangeError(`${given.op} compares numbers: a ${this.#type.name} scan can be equal, notEqual, changed or unchanged`);
      if (op.values === 0) return { numbers: [0, 0] };
      const pattern = this.#type.operand(given.value);
      if (!isFirst && pattern.bytes.length !== this.#width) {
        throw new RangeError(`the value is ${pattern.bytes.length} bytes, and the candidates ${this.#width}: scan again for a new length`);
      }
      return { numbers: [0, 0], pattern };
    }
    if (op.values === 0) return { numbers: [0, 0] };
    if (given.op === 'increasedBy' || given.op === 'decreasedBy') {
      const by = numberFor(this.#type, given.value, 'by');
      if (!(by >= 0)) throw new RangeError(`by must be 0 or more: ${by}; ${given.op === 'increasedBy' ? 'decreasedBy' : 'increasedBy'} goes the other way`);
      return { numbers: [by, 0] };
    }
    const a = numberFor(this.#type, given.value);
    if (op.values === 1) return { numbers: [a, 0] };
    const b = numberFor(this.#type, given.to, 'to');
    if (a > b) throw new RangeError(`the range is the wrong way round: ${a} to ${b}; give the lower bound first`);
    if (Number.isNaN(a) || Number.isNaN(b)) throw new RangeError('a range of NaN holds nothing');
    return { numbers: [a, b] };
  }

  #toleranceOf(given) {
    const tolerance = given.tolerance ?? this.#tolerance;
    if (typeof tolerance !== 'number' || !(tolerance >= 0) || tolerance === Infinity) {
      throw new RangeError(`tolerance must be a number of 0 or more: ${String(tolerance)}`);
    }
    if (tolerance > 0 && !this.#type.float) {
      throw new RangeError(`a tolerance is for ${FLOAT_TYPE_NAMES.join(' and ')}, not ${this.#type.name}`);
    }
    return tolerance;
  }

  // Each memory's bytes now, and the game code, read through the tracker.
  // spans: for a memory, the part of it that holds every candidate, the
  // only part read.
  #snapshots(spans) {
    const now = this.#tracker.memorySizes?.();
    if (now && (now.mem1 !== this.#sizes.mem1 || now.mem2 !== this.#sizes.mem2)) {
      throw new ScanError(`the emulator's memories are of other sizes now (its memory size override changed)${this.#kept()}`,
        'ERR_OTHER_GAME');
    }
    const snapshots = new Map();
    for (const name of this.#memories) snapshots.set(name, this.#snapshot(name, spans.get(name)));
    return { snapshots, gameCode: this.#gameCode() };
  }

  #kept() {
    const count = this.count;
    return count > 0 ? `; the ${count} candidates are kept: attach again (the same game) and scan on` : '';
  }

  // One memory's bytes now, or of its span [start, end) alone, in the
  // buffer for reading it (which a dense part takes for its own).
  #snapshot(name, span) {
    const { base } = MEMORIES[name];
    const byteLength = this.#sizes[name];
    let buffer = this.#scratch.get(name);
    if (buffer?.length !== byteLength) {
      buffer = this.#spare.get(name);
      this.#spare.delete(name);
      if (buffer?.length !== byteLength) {
        this.#reserve(byteLength);
        buffer = new Uint8Array(byteLength);
      }
      this.#scratch.set(name, buffer);
    }
    const [start, end] = span ?? [0, byteLength];
    if (end > start) readMemory(this.#tracker, base + start, buffer.subarray(start, end), this.#kept());
    return buffer;
  }

  // Read apart from the memories: a snapshot may hold only its candidates'
  // span, and a scan in place reads none.
  #gameCode() {
    const codeBytes = new Uint8Array(GAME_CODE.byteLength);
    try {
      this.#tracker.readInto(MEMORIES.mem1.base, codeBytes, 0, codeBytes.length);
    } catch (error) {
      throw new ScanError(`the emulator has gone (${error.message})${this.#kept()}`, 'ERR_EMULATOR_GONE', error);
    }
    const gameCode = GAME_CODE.decode(codeBytes);
    const before = this.gameCode;
    if (before !== undefined && gameCode !== before) {
      throw new ScanError(`the game is another now (${JSON.stringify(gameCode)}, the candidates are for ${JSON.stringify(before)})${this.#kept()}`,
        'ERR_OTHER_GAME');
    }
    return gameCode;
  }

  #setParams(op, a, b, tolerance, from, againstFirst) {
    const params = this.#params;
    params[0] = native.SCAN_TYPES[this.#type.scanKind];
    params[1] = op.code;
    params[2] = a;
    params[3] = b;
    params[4] = tolerance;
    params[5] = this.#stride;
    params[6] = from;
    params[7] = this.#width;
    params[8] = againstFirst ? 1 : 0;
  }

  // A first scan's sweep of a memory's snapshot into a list, in parts.
  #sweepSnapshot(snapshot, op, numbers, tolerance, progress) {
    return this.#sweepParts(snapshot.length, op, numbers, tolerance, progress,
      (end, outOffsets, outValues) => native.scan(this.#params, snapshot.subarray(0, end), undefined,
        snapshot.subarray(0, end), snapshot.subarray(0, end), this.#pattern, this.#mask, outOffsets, outValues, undefined));
  }

  // A first scan's sweep of a memory where it lies in the emulator, mapped:
  // null where it isn't, or where what was found there does not stand (the
  // emulator or its object gone, the object shrunk): the memory is then
  // read into a snapshot instead, and that read fails as reads do.
  #sweepInPlace(name, op, numbers, tolerance, progress) {
    if (this.#tracker !== tracker) return null;
    return this.#sweepParts(this.#sizes[name], op, numbers, tolerance, progress,
      (end, outOffsets, outValues) => native.scanMapped(MEMORY_NUMBERS[name], end, this.#params, this.#pattern,
        this.#mask, outOffsets, outValues));
  }

  // What a dense part of byteLength bytes of memory takes.
  #denseBytes(byteLength) {
    const bits = bitmapBytes(positionsIn(byteLength, this.#width, this.#stride));
    return byteLength + bits + rankBytes({ length: bits });
  }

  // A first scan's sweep of byteLength bytes into a list, in parts;
  // compare(end, outOffsets, outValues) runs one piece of it, on the bytes
  // below end, and gives how many it kept, or -1 for a sweep that can't go
  // on: null. DENSE once the list would take more than a dense part, or
  // more than the bound leaves for joining its pieces.
  #sweepParts(byteLength, op, [a, b], tolerance, progress, compare) {
    const width = this.#width;
    const stride = this.#stride;
    const denseBytes = this.#denseBytes(byteLength);
    const offsets = [];
    const values = [];
    let total = 0;
    let outOffsets;
    let outValues;
    // Small at first: most scans keep few.
    const allocate = (candidates) => {
      this.#drop(outOffsets, outValues);
      outOffsets = this.#take(Uint32Array, candidates);
      outValues = this.#take(Uint8Array, candidates * width);
    };
    const tooMany = () => {
      const listBytes = total * (4 + width);
      return listBytes > denseBytes || listBytes > this.#room();
    };
    allocate(FIRST_PIECE_CANDIDATES);
    for (let part = 0; part < byteLength; part += PART_BYTES) {
      // The part's positions, and the bytes the last one needs.
      const end = Math.min(byteLength, part + PART_BYTES - 1 + width);
      let from = Math.ceil(part / stride) * stride;
      for (;;) {
        this.#setParams(op, a, b, tolerance, from, false);
        const kept = compare(end, outOffsets, outValues);
        if (kept < 0) return null;
        if (kept > 0) {
          total += kept;
          if (tooMany()) return DENSE;
          offsets.push(this.#copy(outOffsets, kept));
          values.push(this.#copy(outValues, kept * width));
        }
        if (kept < outOffsets.length) break;
        from = outOffsets[kept - 1] + stride;
        if (outOffsets.length < PIECE_CANDIDATES) allocate(Math.min(PIECE_CANDIDATES, outOffsets.length * 4));
      }
      progress(Math.min(end, byteLength));
    }
    this.#drop(outOffsets, outValues);
    outOffsets = outValues = null;
    const joinedValues = this.#concat(values, Uint8Array, total * width);
    return { offsets: this.#concat(offsets, Uint32Array, total), values: joinedValues, first: joinedValues };
  }

  // array's first length elements, in an array of their own.
  #copy(array, length) {
    const copy = this.#take(array.constructor, length);
    copy.set(array.subarray(0, length));
    return copy;
  }

  #concat(pieces, Type, length) {
    if (pieces.length === 1 && pieces[0].length === length) return pieces[0];
    const joined = this.#take(Type, length);
    let at = 0;
    for (const piece of pieces) {
      joined.set(piece, at);
      at += piece.length;
    }
    return joined;
  }

  // A sweep of a memory's snapshot, in parts, over the positions bits
  // holds (null: every one): { bits, count } of those that pass.
  #sweepBits(memory, previous, first, bits, op, [a, b], tolerance, againstFirst, progress) {
    const width = this.#width;
    const stride = this.#stride;
    const outBits = this.#take(Uint8Array, bitmapBytes(positionsIn(memory.length, width, stride)));
    let count = 0;
    for (let part = 0; part < memory.length; part += PART_BYTES) {
      const end = Math.min(memory.length, part + PART_BYTES - 1 + width);
      this.#setParams(op, a, b, tolerance, Math.ceil(part / stride) * stride, againstFirst);
      count += native.scanBits(this.#params, memory.subarray(0, end), bits ?? undefined, previous.subarray(0, end),
        first.subarray(0, end), this.#pattern, this.#mask, outBits);
      progress(end);
    }
    return { bits: outBits, count };
  }

  // A swept snapshot's survivors as a part: a list where that is smaller
  // and fits, else dense. first: the first step's snapshot, for a list's
  // first values (null in a first step, where they are its values).
  #settle(name, snapshot, bits, count, first) {
    const width = this.#width;
    const listBytes = count * (4 + (first === null ? width : 2 * width));
    if (listBytes < snapshot.byteLength + bits.byteLength + rankBytes(bits) && listBytes <= this.#room()) {
      const offsets = this.#take(Uint32Array, count);
      const values = this.#take(Uint8Array, count * width);
      const firstValues = first === null ? values : this.#take(Uint8Array, count * width);
      native.gatherBits(this.#stride, width, snapshot, bits, first ?? undefined, offsets, values,
        first === null ? undefined : firstValues);
      return { memory: name, offsets, values, first: firstValues };
    }
    return { memory: name, dense: true, bits, count, values: snapshot };
  }

  #filter(memory, part, op, [a, b], tolerance, againstFirst) {
    const width = this.#width;
    const count = part.offsets.length;
    const outOffsets = this.#take(Uint32Array, count);
    const outValues = this.#take(Uint8Array, count * width);
    const outFirst = this.#take(Uint8Array, count * width);
    this.#setParams(op, a, b, tolerance, 0, againstFirst);
    const kept = native.scan(this.#params, memory, part.offsets, part.values, part.first, this.#pattern, this.#mask,
      outOffsets, outValues, outFirst);
    if (kept === count) return { offsets: outOffsets, values: outValues, first: outFirst };
    return {
      offsets: this.#copy(outOffsets, kept),
      values: this.#copy(outValues, kept * width),
      first: this.#copy(outFirst, kept * width),
    };
  }

  // A first scan's part for one memory.
  #firstPart(name, unknown, op, numbers, tolerance, progress) {
    let found = unknown ? null : this.#sweepInPlace(name, op, numbers, tolerance, progress);
    if (found !== null && found !== DENSE) return { memory: name, ...found };
    this.#workingBytes = 0;
    const snapshot = this.#snapshot(name);
    if (unknown) {
      return { memory: name, dense: true, bits: null, count: positionsIn(snapshot.length, this.#width, this.#stride), values: snapshot };
    }
    if (found === null) found = this.#sweepSnapshot(snapshot, op, numbers, tolerance, progress);
    if (found !== DENSE) return { memory: name, ...found };
    this.#workingBytes = 0;
    const { bits, count } = this.#sweepBits(snapshot, snapshot, snapshot, null, op, numbers, tolerance, false, progress);
    return this.#settle(name, snapshot, bits, count, null);
  }

  #progress() {
    const total = this.#memories.reduce((sum, name) => sum + this.#sizes[name], 0);
    let before = 0;
    return {
      part: (done) => this.#onProgress?.(before + done, total),
      next: (name) => { before += this.#sizes[name]; },
    };
  }

  // A first scan, which starts over: the candidates it keeps replace any.
  first(condition) {
    const given = conditionOf(condition, FIRST_OPS);
    const op = OPS[given.op];
    const tolerance = this.#toleranceOf(given);
    if (given.op === 'unknown' && this.#type.pattern) {
      throw new RangeError(`a ${this.#type.name} scan starts from a value, not an unknown one`);
    }
    const { numbers, pattern } = this.#operands(given, op, true);
    // A new search: the old steps and their game go, once it has read.
    const previousSteps = this.#steps;
    const previousOperand = [this.#width, this.#pattern, this.#mask];
    const previousSizes = this.#sizes;
    this.#steps = [];
    this.#setAside = previousSteps;
    this.#sizes = this.#tracker.memorySizes?.() ?? DEFAULT_SIZES;
    const unknown = given.op === 'unknown';
    try {
      if (pattern) {
        this.#width = pattern.bytes.length;
        ({ bytes: this.#pattern, mask: this.#mask } = pattern);
      }
      const progress = this.#progress();
      for (const memory of this.#memories) {
        this.#built(this.#firstPart(memory, unknown, op, numbers, tolerance, progress.part));
        progress.next(memory);
      }
      this.#steps = [{ gameCode: this.#gameCode(), parts: this.#building }];
      this.#keepSpare(previousSteps);
    } catch (error) {
      this.#steps = previousSteps;
      this.#sizes = previousSizes;
      [this.#width, this.#pattern, this.#mask] = previousOperand;
      throw this.#ended(error);
    }
    this.#ended();
    return this.count;
  }

  // One snapshot of each memory from steps let go, for the next to read into.
  #keepSpare(steps) {
    const held = new Set(this.#steps.flatMap((step) => step.parts.map((part) => part.values)));
    for (const step of steps) {
      for (const part of step.parts) {
        if (part.dense && !held.has(part.values) && !this.#spare.has(part.memory) && !this.#scratch.has(part.memory)) {
          this.#spare.set(part.memory, part.values);
        }
      }
    }
  }

  // A next scan over the candidates: compared with a value, or with the
  // values of the last step (or, with against: 'first', the first).
  next(condition) {
    if (this.#steps.length === 0) throw new ScanError('no candidates yet: run a first scan', 'ERR_NO_SCAN');
    const given = conditionOf(condition, NEXT_OPS);
    const op = OPS[given.op];
    const against = given.against ?? 'last';
    if (against !== 'last' && against !== 'first') throw new RangeError(`against must be last or first: ${String(against)}`);
    const tolerance = this.#toleranceOf(given);
    const savedPattern = [this.#pattern, this.#mask];
    const { numbers, pattern } = this.#operands(given, op, false);
    if (pattern) ({ bytes: this.#pattern, mask: this.#mask } = pattern);
    const spans = this.#spans();
    try {
      const { snapshots } = this.#snapshots(spans);
      const progress = this.#progress();
      for (const part of this.#steps.at(-1).parts) {
        const memory = snapshots.get(part.memory);
        if (part.dense) {
          // A dense part's first step is dense too: its snapshot holds the first values.
          const first = this.#steps[0].parts.find((p) => p.memory === part.memory).values;
          const { bits, count } = this.#sweepBits(memory, part.values, first, part.bits, op, numbers, tolerance,
            against === 'first', progress.part);
          this.#built(this.#settle(part.memory, memory, bits, count, first));
        } else {
          this.#built({ memory: part.memory, ...this.#filter(memory, part, op, numbers, tolerance, against === 'first') });
        }
        progress.next(part.memory);
      }
      this.#steps.push({ gameCode: this.gameCode, parts: this.#building });
      this.#ended();
    } catch (error) {
      throw this.#ended(error);
    } finally {
      // The pattern is a step's operand alone: a changed scan compares no pattern.
      [this.#pattern, this.#mask] = savedPattern;
    }
    return this.count;
  }

  // The part of each memory that holds the last step's listed candidates: a
  // list's offsets are in order, so the memory between its first and last.
  #spans() {
    return new Map(this.#steps.at(-1).parts.filter((part) => !part.dense).map((part) => {
      const { offsets } = part;
      return [part.memory, offsets.length === 0 ? [0, 0] : [offsets[0], offsets[offsets.length - 1] + this.#width]];
    }));
  }

  // A step that keeps every candidate and takes its values now as the
  // step's: after a restart, whose game starts its values over, the next
  // step compares with them.
  rebaseline() {
    if (this.#steps.length === 0) throw new ScanError('no candidates yet: run a first scan', 'ERR_NO_SCAN');
    const width = this.#width;
    const spans = this.#spans();
    try {
      const { snapshots } = this.#snapshots(spans);
      for (const part of this.#steps.at(-1).parts) {
        const memory = snapshots.get(part.memory);
        if (part.dense) {
          this.#built({ ...part, values: memory });
          continue;
        }
        const values = this.#take(Uint8Array, part.offsets.length * width);
        part.offsets.forEach((offset, i) => values.set(memory.subarray(offset, offset + width), i * width));
        this.#built({ memory: part.memory, offsets: part.offsets, values, first: part.first });
      }
      this.#steps.push({ gameCode: this.gameCode, parts: this.#building });
      this.#ended();
    } catch (error) {
      throw this.#ended(error);
    }
    return this.count;
  }

  // Back to the step before the last (or to no scan at all).
  undo() {
    if (this.#steps.length === 0) throw new ScanError('nothing to undo', 'ERR_NO_SCAN');
    this.#steps.pop();
    return this.count;
  }

  #decode(bytes) {
    return this.#type.decode(bytes);
  }

  // Candidates from index start on, count of them at most: { address,
  // memory, value (now, as the last step saw it), previous (the step
  // before's), first }.
  page(start = 0, count = DEFAULT_PAGE) {
    if (!Number.isSafeInteger(start) || start < 0) throw new RangeError(`start must be a whole number: ${String(start)}`);
    if (!Number.isSafeInteger(count) || count < 0) throw new RangeError(`count must be a whole number: ${String(count)}`);
    const steps = this.#steps;
    if (steps.length === 0) return [];
    const width = this.#width;
    const valueAt = (bytes, at) => this.#decode(bytes.subarray(at, at + width));
    const rows = [];
    let skip = start;
    const last = steps.at(-1);
    const before = steps.at(-2);
    for (const part of last.parts) {
      const partCount = this.#partCount(part);
      if (skip >= partCount) {
        skip -= partCount;
        continue;
      }
      const previousPart = before?.parts.find((p) => p.memory === part.memory);
      const firstPart = steps[0].parts.find((p) => p.memory === part.memory);
      let index = skip;
      for (const offset of this.#offsetsFrom(part, skip)) {
        if (rows.length === count) break;
        const row = {
          address: MEMORIES[part.memory].base + offset,
          memory: part.memory,
          value: valueAt(part.values, part.dense ? offset : index * width),
        };
        if (previousPart !== undefined) row.previous = this.#valueIn(previousPart, offset);
        row.first = part.dense ? valueAt(firstPart.values, offset) : valueAt(part.first, index * width);
        rows.push(row);
        index++;
      }
      skip = 0;
      if (rows.length === count) break;
    }
    return rows;
  }

  // A part's candidates' offsets, in order, from its index start on.
  *#offsetsFrom(part, start) {
    const stride = this.#stride;
    if (!part.dense) {
      for (let index = start; index < part.offsets.length; index++) yield part.offsets[index];
      return;
    }
    const { bits } = part;
    if (bits === null) {
      for (let index = start; index < part.count; index++) yield index * stride;
      return;
    }
    // The last block with no more than start candidates before it.
    const ranks = this.#ranks(part);
    let low = 0;
    let high = ranks.length - 1;
    while (low < high) {
      const middle = (low + high + 1) >>> 1;
      if (ranks[middle] <= start) low = middle;
      else high = middle - 1;
    }
    let index = ranks[low];
    for (let byte = low * RANK_BLOCK_BYTES; byte < bits.length; byte++) {
      if (index + POPCOUNT[bits[byte]] <= start) {
        index += POPCOUNT[bits[byte]];
        continue;
      }
      for (let set = bits[byte]; set !== 0; set &= set - 1) {
        if (index++ >= start) yield (byte * 8 + 31 - Math.clz32(set & -set)) * stride;
      }
    }
  }

  // How many candidates a dense part's bitmap holds before each block of
  // it, counted once it is paged.
  #ranks(part) {
    if (part.ranks !== undefined) return part.ranks;
    const { bits } = part;
    const ranks = new Uint32Array(Math.ceil(bits.length / RANK_BLOCK_BYTES) + 1);
    let seen = 0;
    for (let block = 0; block < ranks.length; block++) {
      ranks[block] = seen;
      const end = Math.min(bits.length, (block + 1) * RANK_BLOCK_BYTES);
      for (let byte = block * RANK_BLOCK_BYTES; byte < end; byte++) seen += POPCOUNT[bits[byte]];
    }
    part.ranks = ranks;
    return ranks;
  }

  // The value a step saw at an offset: a list is sorted, so a search.
  #valueIn(part, offset) {
    const width = this.#width;
    if (part.dense) return this.#decode(part.values.subarray(offset, offset + width));
    let low = 0;
    let high = part.offsets.length - 1;
    while (low <= high) {
      const middle = (low + high) >>> 1;
      const at = part.offsets[middle];
      if (at === offset) return this.#decode(part.values.subarray(middle * width, middle * width + width));
      if (at < offset) low = middle + 1;
      else high = middle - 1;
    }
    return undefined;
  }

  // The guest type a candidate is watched as.
  get watchType() {
    return this.#type.watchType(this.#width);
  }

  // The candidates (at most limit) as watch-list fields, named by address.
  fields(limit = DEFAULT_WATCH_LIMIT) {
    if (!Number.isSafeInteger(limit) || limit < 0) throw new RangeError(`limit must be a whole number: ${String(limit)}`);
    const type = this.watchType;
    return Object.fromEntries(this.page(0, limit).map((row) => [hex(row.address, { digits: 8 }), { address: row.address, type }]));
  }

  // A watch list (quellor/guest's) of the candidates, at most limit of them.
  watchList(limit = DEFAULT_WATCH_LIMIT, reader = this.#tracker) {
    return guest.watchList(reader, this.fields(limit));
  }
}

// The pointer scan: an index of every aligned word in the memories that
// holds a guest address (either mirror), built natively from a snapshot of
// each, and searches through it from a target back to pointers in the
// game's fixed data, as pointer paths in quellor/tracker's syntax.
const POINTER_DEFAULTS = Object.freeze({ depth: 4, maxOffset: 0x1000, limit: 1000 });
// Ways on from one pointer, the nearest first: a pointer into an array of
// structures leads to as many fields as lie within the largest offset.
const WAYS_PER_POINTER = 16;
// The most paths one search lists: their output is allocated before it runs.
const MOST_PATHS = 10000000;
// The low-memory word where the console's OS keeps the start of the arena,
// the memory it allocates from: below it lie the OS globals and the game's
// code and static data, loaded at the same addresses on every boot.
const ARENA_START_ADDRESS = 0x80000030;
const MEM2_BASE = guest.MEM2_MIRRORS.cached;
const UNCACHED_BIT = 0x40000000;
const MIRRORS_UNCACHED_MEM1 = guest.MIRRORS.uncached;

// The memories' sizes in bytes, the one place they are taken from: an
// attachment's status where it tells them, else the consoles' own.
function memoryBytesOf(status) {
  return {
    mem1: status?.memories?.mem1Bytes ?? guest.GUEST_SIZE,
    mem2: status?.memories?.mem2Bytes ?? guest.MEM2_SIZE,
  };
}

// A guest address in either mirror as the cached one, or null where it
// lies in neither memory.
function cachedAddress(address, sizes) {
  if (!Number.isSafeInteger(address)) return null;
  const cached = address >= MIRRORS_UNCACHED_MEM1 ? address - UNCACHED_BIT : address;
  if (cached >= MEMORIES.mem1.base && cached < MEMORIES.mem1.base + sizes.mem1) return cached;
  if (sizes.mem2 > 0 && cached >= MEM2_BASE && cached < MEM2_BASE + sizes.mem2) return cached;
  return null;
}

function wholeOption(name, value, least, most, shown = String) {
  if (!Number.isSafeInteger(value) || value < least || value > most) {
    throw new RangeError(`${name} must be a whole number from ${least} to ${shown(most)}: ${String(value)}`);
  }
  return value;
}

// A path's text: its base, and each step's offset, outermost first.
function pathText(base, offsets) {
  let text = hex(base, { digits: 8 });
  for (const offset of offsets) text = `[${text}]${offset === 0 ? '' : `+${hex(offset)}`}`;
  return text;
}

// Snapshots of the memories, each in a buffer kept between reads: which
// memories are read is found on the first (MEM2 where the game has it).
class Snapshots {
  #tracker;
  #sizes;
  #buffers = new Map();

  constructor(tracker, sizes, memory) {
    this.#tracker = tracker;
    this.#sizes = sizes;
    this.memory = memory;
  }

  get sizes() {
    return this.#sizes;
  }

  // name -> its bytes now; MEM2 read only where the game has it, unless asked for.
  read() {
    const names = this.memory === undefined ? ['mem1', 'mem2'] : MEMORY_CHOICES[this.memory];
    for (const name of names) {
      let buffer = this.#buffers.get(name);
      if (buffer === undefined) buffer = new Uint8Array(this.#sizes[name]);
      try {
        readMemory(this.#tracker, MEMORIES[name].base, buffer);
      } catch (error) {
        if (this.memory === undefined && error.code === 'ERR_NO_MEM2') {
          this.#buffers.delete(name);
          continue;
        }
        throw error;
      }
      this.#buffers.set(name, buffer);
    }
    return this.#buffers;
  }
}

// The word at a cached address in the snapshots, or null where they hold none.
function wordAt(snapshots, sizes, address) {
  const cached = cachedAddress(address, sizes);
  if (cached === null) return null;
  const name = cached >= MEM2_BASE ? 'mem2' : 'mem1';
  const bytes = snapshots.get(name);
  const offset = cached - MEMORIES[name].base;
  if (bytes === undefined || offset + 4 > bytes.length) return null;
  return ((bytes[offset] << 24) | (bytes[offset + 1] << 16) | (bytes[offset + 2] << 8) | bytes[offset + 3]) >>> 0;
}

// Where a path leads in the snapshots (a cached address), or null where a
// pointer on the way is no guest address.
function followIn(snapshots, sizes, path) {
  let at = path.base;
  for (const step of path.steps) {
    const pointer = wordAt(snapshots, sizes, at);
    if (pointer === null || cachedAddress(pointer, sizes) === null) return null;
    at = cachedAddress(pointer, sizes) + step.offset;
  }
  return cachedAddress(at, sizes);
}

// Pointer paths to a value, from a scan or a file, kept or dropped by
// rescans as the game restarts.
class PointerPaths {
  #tracker;
  #paths;
  #snapshots;

  constructor(tracker, paths, { type = 'u32', found = paths.length, status, snapshots } = {}) {
    if (typeof tracker?.readInto !== 'function') throw new TypeError('the first argument is quellor/tracker (its readInto)');
    if (!Array.isArray(paths)) throw new TypeError('paths must be an array of pointer paths');
    guest.guestType(type);
    this.#tracker = tracker;
    this.#paths = paths.map((path) => guest.pointerPath(typeof path === 'string' ? path : path.text));
    this.#snapshots = snapshots ?? new Snapshots(tracker, memoryBytesOf(status));
    this.type = type;
    this.found = found;
  }

  get paths() {
    return this.#paths.map((path) => path.text);
  }

  get count() {
    return this.#paths.length;
  }

  // Where each path leads now (a cached address, or null), from one
  // snapshot of the memories.
  targets() {
    return this.#targetsIn(this.#snapshots.read());
  }

  #targetsIn(memories) {
    return this.#paths.map((path) => followIn(memories, this.#snapshots.sizes, path));
  }

  // Keeps the paths that lead to address now, or ({ value, type }) to a
  // value of the type equal to value; gives how many are left.
  rescan(wanted) {
    if (typeof wanted !== 'object' || wanted === null) throw new TypeError('a rescan takes { address } or { value, type }');
    const sizes = this.#snapshots.sizes;
    let keep;
    if (wanted.address !== undefined) {
      const address = cachedAddress(wanted.address, sizes);
      if (address === null) throw new RangeError(`not in guest memory: ${String(wanted.address)}`);
      keep = (target) => target === address;
    } else if (wanted.value !== undefined) {
      const type = guest.guestType(wanted.type ?? this.type);
      keep = (target, memories) => {
        const name = target >= MEM2_BASE ? 'mem2' : 'mem1';
        const offset = target - MEMORIES[name].base;
        const bytes = memories.get(name);
        if (bytes === undefined || offset + type.byteLength > bytes.length) return false;
        return Object.is(type.decode(bytes.subarray(offset, offset + type.byteLength)), wanted.value);
      };
    } else {
      throw new TypeError('a rescan takes { address } or { value, type }');
    }
    // One snapshot, both to follow the paths and to compare their targets.
    const memories = this.#snapshots.read();
    const targets = this.#targetsIn(memories);
    this.#paths = this.#paths.filter((path, i) => targets[i] !== null && keep(targets[i], memories));
    return this.#paths.length;
  }

  // The paths (at most limit) as watch-list fields, each named by its path.
  fields(limit = this.#paths.length, type = this.type) {
    if (!Number.isSafeInteger(limit) || limit < 0) throw new RangeError(`limit must be a whole number: ${String(limit)}`);
    return Object.fromEntries(this.#paths.slice(0, limit).map((path) => [path.text, { address: path.text, type }]));
  }

  watchList(limit, reader = this.#tracker) {
    return guest.watchList(reader, this.fields(limit));
  }

  // The paths as a watch-list file, for quellor watch --file and loadPointerPaths.
  save(file, limit) {
    writeWatchFile(file, this.fields(limit));
  }
}

// The index of every pointer-like word of the memories now, sorted by
// where it points; its paths(target) search it.
class PointerIndex {
  #tracker;
  #snapshots;
  #values;
  #sources;
  #capacity;
  #arenaStart;

  constructor(tracker, { memory, status } = {}) {
    if (typeof tracker?.readInto !== 'function') throw new TypeError('the first argument is quellor/tracker (its readInto)');
    if (memory !== undefined && !Object.hasOwn(MEMORY_CHOICES, memory)) {
      throw new RangeError(`memory must be mem1, mem2 or both: ${String(memory)}`);
    }
    this.#tracker = tracker;
    this.#snapshots = new Snapshots(tracker, memoryBytesOf(status), memory);
    this.build();
  }

  get count() {
    return this.#values.length;
  }

  // The index built anew from the memories now, in the arrays of the last
  // where it fits them: new ones' pages cost more to fault in than the index.
  build() {
    const memories = this.#snapshots.read();
    const sizes = this.#snapshots.sizes;
    const mem1 = memories.get('mem1') ?? new Uint8Array(0);
    const mem2 = memories.get('mem2');
    const mem2Bytes = mem2 === undefined ? 0 : sizes.mem2;
    this.#capacity ??= { values: new Uint32Array(0), sources: new Uint32Array(0) };
    let count = native.pointerIndex(mem1, mem2, sizes.mem1, mem2Bytes, this.#capacity.values, this.#capacity.sources);
    if (count > this.#capacity.values.length) {
      this.#capacity = { values: new Uint32Array(count), sources: new Uint32Array(count) };
      count = native.pointerIndex(mem1, mem2, sizes.mem1, mem2Bytes, this.#capacity.values, this.#capacity.sources);
    }
    if (count < 0) throw new ScanError('out of memory for the pointer index', 'ERR_SCAN_MEMORY');
    this.#values = this.#capacity.values.subarray(0, count);
    this.#sources = this.#capacity.sources.subarray(0, count);
    this.#arenaStart = memories.has('mem1') ? wordAt(memories, sizes, ARENA_START_ADDRESS) : null;
    this.mem2Bytes = mem2Bytes;
    return count;
  }

  // The game's fixed data: from the start of MEM1 to the arena's start.
  #staticBases() {
    const start = this.#arenaStart;
    const sizes = this.#snapshots.sizes;
    if (start === null || cachedAddress(start, sizes) === null || cachedAddress(start, sizes) < MEMORIES.mem1.base + 0x100
      || cachedAddress(start, sizes) >= MEM2_BASE) {
      throw new ScanError(`the game keeps no arena start at ${hex(ARENA_START_ADDRESS)} (it holds `
        + `${start === null ? 'nothing' : hex(start, { digits: 8 })}): give the bases to start from`, 'ERR_NO_ARENA');
    }
    return [[MEMORIES.mem1.base, cachedAddress(start, sizes)]];
  }

  #basesOf(bases) {
    const sizes = this.#snapshots.sizes;
    if (bases === undefined || bases === 'static') return this.#staticBases();
    if (bases === 'all') return [[MEMORIES.mem1.base, MEMORIES.mem1.base + sizes.mem1], [MEM2_BASE, MEM2_BASE + sizes.mem2]];
    if (!Array.isArray(bases) || bases.length === 0) throw new TypeError('bases must be "static", "all" or [[start, end], ...]');
    return bases.map((range) => {
      const [start, end] = Array.isArray(range) ? range : [];
      const from = cachedAddress(start, sizes);
      const to = end === undefined ? null : cachedAddress(end - 1, sizes);
      if (from === null || to === null || to < from) {
        throw new RangeError(`a base range is [start, end) of guest addresses in one memory: ${JSON.stringify(range)}`);
      }
      return [from, to + 1];
    });
  }

  // The paths to target from the bases (default the game's fixed data),
  // shortest first, then those whose offsets add up to least.
  paths(target, { depth = POINTER_DEFAULTS.depth, maxOffset = POINTER_DEFAULTS.maxOffset, limit = POINTER_DEFAULTS.limit,
    bases, type } = {}) {
    const sizes = this.#snapshots.sizes;
    const address = cachedAddress(target, sizes);
    if (address === null) throw new RangeError(`the target must be a guest address: ${String(target)}`);
    wholeOption('depth', depth, 1, native.POINTER_MOST_DEPTH);
    wholeOption('maxOffset', maxOffset, 0, 0xFFFFFFFF, hex);
    wholeOption('limit', limit, 0, MOST_PATHS);
    const ranges = Uint32Array.from(this.#basesOf(bases).flat());
    const out = new Uint32Array(limit * (2 + depth));
    const found = new Float64Array(1);
    const params = Float64Array.of(address, depth, maxOffset, limit, WAYS_PER_POINTER);
    const written = native.pointerPaths(this.#values, this.#sources, params, sizes.mem1, this.mem2Bytes, ranges, out, found);
    if (written < 0) throw new ScanError('out of memory for the pointer scan: a smaller depth or largest offset', 'ERR_SCAN_MEMORY');
    const paths = [];
    for (let at = 0, i = 0; i < written; i++) {
      const steps = out[at];
      paths.push(pathText(out[at + 1], out.subarray(at + 2, at + 2 + steps)));
      at += 2 + steps;
    }
    return new PointerPaths(this.#tracker, paths, { type, found: found[0], snapshots: this.#snapshots });
  }
}

const pointerIndex = (tracker, options) => new PointerIndex(tracker, options);

// One pointer scan: the index of the memories now, searched from target.
function pointerScan(tracker, target, options = {}) {
  return pointerIndex(tracker, options).paths(target, options);
}

// The paths of a watch-list file (its fields whose address is a path), to rescan.
function loadPointerPaths(tracker, file, options = {}) {
  const fields = Object.values(guest.readWatchFile(file)).filter((field) => typeof field.address === 'string');
  if (fields.length === 0) throw new RangeError(`${file} holds no pointer paths`);
  return new PointerPaths(tracker, fields.map((field) => field.address), { type: fields[0].type, ...options });
}

function createScanner(tracker, options) {
  return new Scanner(tracker, options);
}

module.exports = {
  FIRST_OPS, NEXT_OPS, POINTER_DEFAULTS, PointerIndex, PointerPaths, ScanError, Scanner, TYPE_NAMES: SCAN_TYPE_NAMES,
  createScanner, loadPointerPaths, pointerIndex, pointerScan,
};

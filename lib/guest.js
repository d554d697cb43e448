'use strict';
// The guest machine's memory as scripts address it: guest addresses and
// pointer paths, the value types with their big-endian decoding, reads of
// one value, and watch lists of many read together. The reader is an
// argument: the add-on (main memory only, one read a value) or the tracker
// (quellor/tracker: both memories, ranges read in one call); only a session
// loads anything itself.
const { EventEmitter } = require('node:events');
const { hex } = require('./hex');

// A timer waits at most 2^31 - 1 ms; given more, it fires at once.
const MAX_TIMER_MS = 2 ** 31 - 1;

// The guest memory: one mapped view of exactly this many bytes.
const GUEST_SIZE = 0x2000000;

// The guest CPU sees that memory twice: through its cache, and uncached.
const MIRRORS = Object.freeze({ cached: 0x80000000, uncached: 0xC0000000 });

// The offset into guest memory of an offset (below GUEST_SIZE) or a guest
// address in either mirror, checked so that byteLength bytes from there lie
// inside guest memory.
function toOffset(address, byteLength = 1) {
  if (!Number.isSafeInteger(address)) throw new TypeError(`address must be an integer: ${String(address)}`);
  if (!Number.isSafeInteger(byteLength) || byteLength < 0) {
    throw new RangeError(`byteLength must be a whole number of bytes: ${String(byteLength)}`);
  }
  let offset = address;
  for (const base of [MIRRORS.cached, MIRRORS.uncached]) {
    if (address >= base && address < base + GUEST_SIZE) offset = address - base;
  }
  if (offset < 0 || offset >= GUEST_SIZE) {
    throw new RangeError(`not in guest memory: ${hex(address)}; offsets are 0 to 0x1FFFFFF, guest addresses `
      + '0x80000000 to 0x81FFFFFF (cached) or 0xC0000000 to 0xC1FFFFFF (uncached)');
  }
  if (offset + byteLength > GUEST_SIZE) {
    throw new RangeError(`${byteLength} bytes at ${hex(address)} run past the end of guest memory`);
  }
  return offset;
}

// A Wii program's second memory, MEM2, and where the guest CPU sees it. It
// has no offset form: a number below GUEST_SIZE is an offset into MEM1.
const MEM2_SIZE = 0x4000000;
const MEM2_MIRRORS = Object.freeze({ cached: 0x90000000, uncached: 0xD0000000 });

const within = (address, base, size) => address >= base && address < base + size;

// locate's refusals, out of its way: small, it is inlined where it is
// called, and its result is then never allocated.
function refuseLocation(address, byteLength, memory) {
  if (!Number.isSafeInteger(address)) throw new TypeError(`address must be an integer: ${String(address)}`);
  if (!Number.isSafeInteger(byteLength) || byteLength < 0) {
    throw new RangeError(`byteLength must be a whole number of bytes: ${String(byteLength)}`);
  }
  if (memory === undefined) {
    throw new RangeError(`not in guest memory: ${hex(address)}; MEM1 is 0x80000000 to 0x81FFFFFF (cached) or `
      + '0xC0000000 to 0xC1FFFFFF (uncached), or offsets 0 to 0x1FFFFFF; MEM2 (Wii) is 0x90000000 to 0x93FFFFFF '
      + '(cached) or 0xD0000000 to 0xD3FFFFFF (uncached)');
  }
  throw new RangeError(`${byteLength} bytes at ${hex(address)} run past the end of ${memory.toUpperCase()}`);
}

// Which memory a guest address (or a MEM1 offset, as toOffset takes it)
// lies in, and its offset there, checked so that byteLength bytes from there
// lie inside that memory.
function locate(address, byteLength = 1) {
  if (!Number.isSafeInteger(address) || !Number.isSafeInteger(byteLength) || byteLength < 0) {
    refuseLocation(address, byteLength);
  }
  let memory = 'mem1';
  let base = 0;
  let size = GUEST_SIZE;
  if (within(address, MIRRORS.cached, GUEST_SIZE)) base = MIRRORS.cached;
  else if (within(address, MIRRORS.uncached, GUEST_SIZE)) base = MIRRORS.uncached;
  else if (!within(address, 0, GUEST_SIZE)) {
    memory = 'mem2';
    size = MEM2_SIZE;
    if (within(address, MEM2_MIRRORS.cached, MEM2_SIZE)) base = MEM2_MIRRORS.cached;
    else if (within(address, MEM2_MIRRORS.uncached, MEM2_SIZE)) base = MEM2_MIRRORS.uncached;
    else refuseLocation(address, byteLength);
  }
  const offset = address - base;
  if (offset + byteLength > size) refuseLocation(address, byteLength, memory);
  return { memory, offset };
}

const dataView = (bytes) => (ArrayBuffer.isView(bytes)
  ? new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)
  : new DataView(bytes));

// The shortest decimal that reads back as the same single-precision float.
// Number's own text is the shortest for a double, which is up to 17 digits
// for what a float stores in 9. At a power of two the float's neighbours are
// not equally far, so the nearest decimal of a length may miss where the
// next one up or down reads back: each is tried.
function shortestFloat32(value) {
  for (let digits = 1; digits < 9; digits++) {
    const [mantissa, exponent] = value.toExponential(digits - 1).split('e');
    const scaled = BigInt(mantissa.replace(/[-.]/g, ''));
    const sign = value < 0 ? '-' : '';
    const readsBack = [0n, -1n, 1n]
      .map((step) => Number(`${sign}${scaled + step}e${Number(exponent) - (digits - 1)}`))
      .filter((candidate) => Math.fround(candidate) === value);
    if (readsBack.length > 0) {
      return String(readsBack.reduce((best, c) => (Math.abs(c - value) < Math.abs(best - value) ? c : best)));
    }
  }
  return String(Number(value.toPrecision(9)));
}

// NaN, the infinities and -0 by name; other numbers as stored.
function numberText(value, finiteText) {
  if (Object.is(value, -0)) return '-0';
  return Number.isFinite(value) ? finiteText(value) : String(value);
}

function numberType(name, byteLength, getter, text = String) {
  return Object.freeze({
    name,
    byteLength,
    decode: (bytes) => getter.call(dataView(bytes), 0),
    format: (value) => numberText(value, text),
  });
}

const NUMBER_TYPES = {
  u8: numberType('u8', 1, DataView.prototype.getUint8),
  u16: numberType('u16', 2, DataView.prototype.getUint16),
  u32: numberType('u32', 4, DataView.prototype.getUint32),
  s8: numberType('s8', 1, DataView.prototype.getInt8),
  s16: numberType('s16', 2, DataView.prototype.getInt16),
  s32: numberType('s32', 4, DataView.prototype.getInt32),
  f32: numberType('f32', 4, DataView.prototype.getFloat32, shortestFloat32),
  f64: numberType('f64', 8, DataView.prototype.getFloat64),
};

const STRING_BYTES = 32;
const TYPE_NAMES = Object.freeze([...Object.keys(NUMBER_TYPES), 'str']);

// The first `length` bytes as Latin-1 text, decoded where they lie: a
// short text (a game code, a name) a character at a time, which costs
// less than making a Buffer; a long one through a Buffer over the same
// memory, not a copy.
const SHORT_TEXT_BYTES = 64;
function latin1(bytes, length) {
  if (length > SHORT_TEXT_BYTES) return Buffer.from(bytes.buffer, bytes.byteOffset, length).toString('latin1');
  let text = '';
  for (let i = 0; i < length; i++) text += String.fromCharCode(bytes[i]);
  return text;
}

// Text of at most byteLength bytes, ending at the first NUL; each byte is
// one character (Latin-1).
function stringType(name, byteLength) {
  return Object.freeze({
    name,
    byteLength,
    decode(bytes) {
      const view = ArrayBuffer.isView(bytes) ? bytes : new Uint8Array(bytes);
      const all = new Uint8Array(view.buffer, view.byteOffset, Math.min(byteLength, view.byteLength));
      const end = all.indexOf(0);
      return latin1(all, end < 0 ? all.length : end);
    },
    format: (value) => value,
  });
}

// A type by its name: u8 u16 u32 s8 s16 s32 f32 f64, str (32 bytes) or
// str:LEN; a type object is taken as it is.
function guestType(type) {
  if (typeof type === 'object' && type !== null && typeof type.decode === 'function') return type;
  if (typeof type !== 'string') throw new TypeError(`type must be a type name: ${String(type)}`);
  if (Object.hasOwn(NUMBER_TYPES, type)) return NUMBER_TYPES[type];
  const string = /^str(?::(\d+))?$/.exec(type);
  if (string) {
    const byteLength = string[1] === undefined ? STRING_BYTES : Number(string[1]);
    if (byteLength < 1 || byteLength > GUEST_SIZE) throw new RangeError(`str length must be 1 to ${GUEST_SIZE}: ${type}`);
    return stringType(type, byteLength);
  }
  throw new RangeError(`unknown type: ${type}; the types are ${TYPE_NAMES.join(' ')}[:LEN]`);
}

// Pointer paths: [PATH] is the big-endian u32 at PATH, taken as a guest
// address; +N and -N add to what they follow. Brackets can only open
// before the innermost number, so a path is a base address and a chain of
// steps, each a pointer read and then an offset added.
const POINTER_BYTES = 4;
const NUMBER = /(0x[0-9a-f]+|[0-9]+)/iy;
const MAX_NUMBER = 0xFFFFFFFF;
const SPACE = /\s/;

class PointerError extends Error {
  constructor(message, { path, step, pointer }) {
    super(message);
    this.name = 'PointerError';
    this.path = path;
    this.step = step;
    this.pointer = pointer;
  }
}

// text -> { text, base, steps: [{ text, offset }] }, steps innermost first;
// a syntax error names the character (counting from 1) where it is.
function pointerPath(text) {
  if (typeof text !== 'string') throw new TypeError(`a pointer path must be a string: ${String(text)}`);
  let at = 0;
  // The path and the character quoted as JSON quotes them: a line break or
  // control character escaped, a character outside the BMP whole.
  const fail = (what) => {
    throw new SyntaxError(`${what} at character ${at + 1} of pointer path ${JSON.stringify(text)}`);
  };
  const here = () => JSON.stringify(String.fromCodePoint(text.codePointAt(at)));
  // Whitespace as trim() takes it, so that what the path's text drops is
  // what parses as nothing.
  const skipSpace = () => {
    while (at < text.length && SPACE.test(text[at])) at++;
  };
  const number = () => {
    NUMBER.lastIndex = at;
    const match = NUMBER.exec(text);
    if (!match) fail(at < text.length ? `a number expected, not ${here()}` : 'a number expected');
    const value = Number(match[0]);
    if (value > MAX_NUMBER) fail(`${match[0]} is over 32 bits`);
    at += match[0].length;
    return value;
  };
  // The +N and -N after a term, summed.
  const offsets = () => {
    let sum = 0;
    for (skipSpace(); text[at] === '+' || text[at] === '-'; skipSpace()) {
      const sign = text[at] === '-' ? -1 : 1;
      at++;
      skipSpace();
      sum += sign * number();
    }
    return sum;
  };
  const opens = [];
  for (skipSpace(); text[at] === '['; skipSpace()) opens.push(at++);
  const base = number() + offsets();
  const steps = [];
  while (opens.length > 0) {
    if (text[at] !== ']') fail(at < text.length ? `"]" expected, not ${here()}` : '"]" expected');
    const stepText = text.slice(opens.pop(), ++at);
    steps.push({ text: stepText, offset: offsets() });
  }
  if (at < text.length) fail(`${here()} unexpected`);
  return Object.freeze({ text: text.trim(), base, steps: Object.freeze(steps.map(Object.freeze)) });
}

// An address as given: a number, a path's text, or a parsed path.
function toPath(address) {
  if (typeof address === 'string') return pointerPath(address);
  if (typeof address === 'object' && address !== null && Array.isArray(address.steps)) return address;
  return null;
}

// Where step `index` of a path leads, given the pointer it read: the
// pointer plus the step's offset, which must hold byteLength bytes of
// guest memory.
function stepTarget(path, index, pointer, byteLength) {
  const step = path.steps[index];
  const fail = (why) => {
    throw new PointerError(`${step.text} is ${hex(pointer, { digits: 8 })} (${why}) at step ${index + 1} of ${path.text}`,
      { path: path.text, step: index + 1, pointer });
  };
  if (pointer === 0) fail('null');
  // A pointer is an address the guest CPU uses: never an offset.
  if (pointer < MIRRORS.cached) fail('not a guest address');
  try {
    locate(pointer);
  } catch {
    fail('not a guest address');
  }
  const target = pointer + step.offset;
  try {
    if (target < MIRRORS.cached) throw new RangeError(`not in guest memory: ${hex(target)}`);
    locate(target, byteLength);
  } catch (error) {
    // Its first clause: the ranges its message goes on to give are not the point here.
    const why = error.message.split(';')[0];
    fail(step.offset === 0 ? why : `${hex(step.offset)} from it: ${why}`);
  }
  return target;
}

const isTracker = (reader) => typeof reader.readInto === 'function';

// byteLength bytes at a guest address, in one read.
function readAt(reader, address, byteLength) {
  if (!isTracker(reader)) return new Uint8Array(reader.readProcessMemory(toOffset(address, byteLength), byteLength));
  const bytes = new Uint8Array(byteLength);
  reader.readInto(address, bytes, 0, byteLength);
  return bytes;
}

const U32 = NUMBER_TYPES.u32;

// A read that failed on the way along a path names the step whose pointer
// it was reading, as a PointerError does.
function onStep(error, path, index) {
  if (typeof error === 'object' && error !== null && !(error instanceof PointerError)) {
    error.path = path.text;
    error.step = index + 1;
  }
  return error;
}

// The address that an address or pointer path names, with byteLength bytes
// there: a read for each of the path's pointers, one after the other.
function resolve(reader, address, byteLength = 1) {
  const path = toPath(address);
  if (path === null) return address;
  let at = path.base;
  path.steps.forEach((step, index) => {
    const next = index + 1 < path.steps.length ? POINTER_BYTES : byteLength;
    let pointer;
    try {
      pointer = U32.decode(readAt(reader, at, POINTER_BYTES));
    } catch (error) {
      throw onStep(error, path, index);
    }
    at = stepTarget(path, index, pointer, next);
  });
  return at;
}

// One value at a guest address or pointer path.
function read(reader, address, type) {
  const { byteLength, decode } = guestType(type);
  return decode(readAt(reader, resolve(reader, address, byteLength), byteLength));
}

function readBytes(reader, address, byteLength) {
  return readAt(reader, resolve(reader, address, byteLength), byteLength);
}

// Ranges read together, as the tracker's createBatch prepares them; over
// the add-on, which has no batches, a readProcessMemory call for each.
function createBatch(reader, ranges) {
  if (typeof reader.createBatch === 'function') return reader.createBatch(ranges);
  const byteLengths = Uint32Array.from(ranges, (range) => range.byteLength);
  const offsets = new Uint32Array(ranges.length);
  for (let i = 1; i < ranges.length; i++) offsets[i] = offsets[i - 1] + byteLengths[i - 1];
  const errors = new Array(ranges.length).fill(null);
  const errnos = new Int32Array(ranges.length);
  const bytes = new Uint8Array(ranges.length === 0 ? 0 : offsets[ranges.length - 1] + byteLengths[ranges.length - 1]);
  return {
    length: ranges.length, bytes, offsets, byteLengths, errnos,
    read() {
      ranges.forEach(({ address, byteLength }, i) => {
        try {
          // A pointer may lead where the add-on can't read (MEM2): that range fails alone.
          bytes.set(new Uint8Array(reader.readProcessMemory(toOffset(address, byteLength), byteLength)), offsets[i]);
          errors[i] = null;
          errnos[i] = 0;
        } catch (error) {
          errors[i] = error;
          errnos[i] = error.errno ?? -1;
        }
      });
      return errors.filter(Boolean).length;
    },
    error: (index) => errors[index],
  };
}

// What a watch list shows of a field: its value, or its error's message.
const shownState = (entry) => (entry.error ? `error: ${entry.error.message}` : entry.value);

// Named fields, each { address, type } (an address or pointer path), read
// together: one batch for every field's first read, then one for each
// further pointer level. The first level's ranges never move, so its batch
// is prepared once; a deeper level's is kept while the pointers lead where
// they did, and prepared anew when one moves. Field names are keys of
// objects without a prototype, so any name (`__proto__`, `toString`) is a
// field like another.
function watchList(reader, fields) {
  if (typeof fields !== 'object' || fields === null) throw new TypeError('fields must be an object of { address, type }');
  let depth = 0;
  const entries = Object.entries(fields).map(([name, field]) => {
    if (typeof field !== 'object' || field === null) throw new TypeError(`${name}: a field is { address, type }`);
    const type = guestType(field.type);
    const path = toPath(field.address) ?? { text: hex(field.address), base: field.address, steps: [] };
    const firstBytes = path.steps.length > 0 ? POINTER_BYTES : type.byteLength;
    // A fixed address is checked now, as read checks it, before anything is read.
    (isTracker(reader) ? locate : toOffset)(path.base, firstBytes);
    if (path.steps.length > depth) depth = path.steps.length;
    return { name, type, path, value: undefined, error: null, seen: false, shown: undefined };
  });
  const rangeOf = (entry, level, address) => ({
    address, byteLength: level < entry.path.steps.length ? POINTER_BYTES : entry.type.byteLength,
  });
  const firstBatch = createBatch(reader, entries.map((entry) => rangeOf(entry, 0, entry.path.base)));
  // Each deeper level's batch, with the entries and addresses it was made for.
  const deeper = new Array(depth + 1).fill(null);

  // The batch for a level's pending entries: the last one while it reads
  // the same entries at the same addresses.
  const batchFor = (level, pending) => {
    const kept = deeper[level];
    if (kept !== null && kept.pending.length === pending.length
      && kept.pending.every((was, i) => was.entry === pending[i].entry && was.address === pending[i].address)) {
      return kept.batch;
    }
    deeper[level] = null;
    const batch = createBatch(reader, pending.map(({ entry, address }) => rangeOf(entry, level, address)));
    deeper[level] = { pending, batch };
    return batch;
  };

  // Reads one level: each pending entry's range in one batch; gives back
  // the entries that go on to the next level, at the address they lead to.
  const readLevel = (level, pending, batch) => {
    let failure = null;
    try {
      batch.read();
    } catch (error) {
      failure = error;
    }
    const next = [];
    pending.forEach(({ entry }, index) => {
      if (failure) {
        entry.error = failure;
        return;
      }
      const error = batch.error(index);
      if (error) {
        entry.error = level < entry.path.steps.length ? onStep(error, entry.path, level) : error;
        return;
      }
      const start = batch.offsets[index];
      const bytes = batch.bytes.subarray(start, start + batch.byteLengths[index]);
      if (level === entry.path.steps.length) {
        entry.value = entry.type.decode(bytes);
        return;
      }
      const byteLength = level + 1 < entry.path.steps.length ? POINTER_BYTES : entry.type.byteLength;
      try {
        next.push({ entry, address: stepTarget(entry.path, level, U32.decode(bytes), byteLength) });
      } catch (error) {
        entry.error = error;
      }
    });
    return next;
  };

  return {
    fields: entries.map((entry) => entry.name),
    read() {
      for (const entry of entries) {
        entry.value = undefined;
        entry.error = null;
      }
      let pending = readLevel(0, entries.map((entry) => ({ entry, address: entry.path.base })), firstBatch);
      for (let level = 1; level <= depth && pending.length > 0; level++) {
        let batch;
        try {
          batch = batchFor(level, pending);
        } catch (error) {
          pending.forEach(({ entry }) => { entry.error = error; });
          break;
        }
        pending = readLevel(level, pending, batch);
      }
      const values = Object.create(null);
      const errors = Object.create(null);
      const changed = [];
      for (const entry of entries) {
        values[entry.name] = entry.value;
        if (entry.error) errors[entry.name] = entry.error;
        const shown = shownState(entry);
        if (!entry.seen || !Object.is(shown, entry.shown)) changed.push(entry.name);
        entry.seen = true;
        entry.shown = shown;
      }
      return { values, changed, errors };
    },
  };
}

const GAME_CODE = stringType('str:6', 6);
const DEFAULT_SESSION_INTERVAL_MS = 100;
// While detached, a session searches for the emulator at this pace at most,
// whatever its interval: a search walks every process on the machine.
const SEARCH_INTERVAL_MS = 1000;
// A PID is a 32-bit number on both systems.
const MAX_PID = 0xFFFFFFFF;

// The tracker's attachment, kept up: it searches until an emulator is
// found, then checks the game code on every tick, and takes a failed check
// (the emulator closed, its game stopped) as the emulator gone, and searches
// again. While detached it searches on the first tick, then each time after
// twice as many ticks as the last, up to SEARCH_INTERVAL_MS apart: an
// emulator that restarts is found soon, one that never comes costs next to
// nothing. Events: 'attach' (status), 'detach' ({ pid, reason, code, error }),
// 'game' (gameCode, previous), 'tick' on each tick while attached, and
// 'waiting' (the failed attach's status) each time the reason it waits for,
// or its code, changes. Its timer keeps the process alive until close().
class Session extends EventEmitter {
  constructor({ pid, intervalMs = DEFAULT_SESSION_INTERVAL_MS } = {}) {
    super();
    if (pid !== undefined && !(Number.isSafeInteger(pid) && pid >= 1 && pid <= MAX_PID)) {
      throw new RangeError(`pid must be an integer from 1 to ${MAX_PID}: ${String(pid)}`);
    }
    // Node's timers take fractions of a millisecond, such as 1000 / 60.
    if (typeof intervalMs !== 'number' || !(intervalMs >= 1 && intervalMs <= MAX_TIMER_MS)) {
      throw new RangeError(`intervalMs must be a number of milliseconds from 1 to ${MAX_TIMER_MS}: ${String(intervalMs)}`);
    }
    // Loaded here, so that the layer over the add-on alone loads no add-on.
    this.tracker = require('./tracker');
    // The add-on the tracker has loaded (a thread loads it once): the claim
    // is made there, seen by every thread, since each attach replaces the
    // one attachment of the process, which a second session would take from
    // under the first.
    this.addon = require('./loader').loadAddon('quellor_tracker');
    if (!this.addon.claimSession()) {
      throw Object.assign(new Error('a session is open in this process (in this thread or another): it holds '
        + "quellor/tracker's one attachment; close() it first"), { code: 'ERR_SESSION_OPEN' });
    }
    this.open = true;
    this.pid = pid;
    this.status = null;
    this.gameCode = undefined;
    this.codeBytes = new Uint8Array(GAME_CODE.byteLength);
    this.maxSearchTicks = Math.max(1, Math.round(SEARCH_INTERVAL_MS / intervalMs));
    this.searchTicks = 1;
    this.ticksToSearch = 0;
    this.waitingFor = undefined;
    // The first look is made once the script has had the chance to listen.
    this.first = setImmediate(() => this.tick());
    this.timer = setInterval(() => this.tick(), intervalMs);
  }

  get attached() {
    return this.status !== null;
  }

  // Whether this tick searches, while detached.
  searchDue() {
    if (this.ticksToSearch > 0) {
      this.ticksToSearch -= 1;
      return false;
    }
    this.ticksToSearch = this.searchTicks - 1;
    this.searchTicks = Math.min(this.searchTicks * 2, this.maxSearchTicks);
    return true;
  }

  tick() {
    if (this.status === null) {
      if (!this.searchDue()) return;
      const status = this.tracker.attach(this.pid === undefined ? {} : { pid: this.pid });
      if (!status.attached) {
        // Its reason is worked out only for a script that listens.
        if (this.listenerCount('waiting') > 0 && `${status.code} ${status.reason}` !== this.waitingFor) {
          this.waitingFor = `${status.code} ${status.reason}`;
          this.emit('waiting', status);
        }
        return;
      }
      this.status = status;
      this.waitingFor = undefined;
      this.emit('attach', status);
      // A close() from a listener ends it here.
      if (this.status === null) return;
    }
    try {
      this.tracker.readInto(MIRRORS.cached, this.codeBytes, 0, GAME_CODE.byteLength);
    } catch (error) {
      const { pid } = this.status;
      this.status = null;
      // An emulator that went may be back soon: the search starts quick again.
      this.searchTicks = 1;
      this.ticksToSearch = 0;
      this.emit('detach', { pid, reason: detachReason(error), code: error.code, error });
      return;
    }
    const gameCode = GAME_CODE.decode(this.codeBytes);
    if (gameCode !== this.gameCode) {
      const previous = this.gameCode;
      this.gameCode = gameCode;
      this.emit('game', gameCode, previous);
    }
    if (this.status !== null) this.emit('tick');
  }

  close() {
    clearImmediate(this.first);
    clearInterval(this.timer);
    if (this.status !== null) this.tracker.detach();
    this.status = null;
    // A second close() must not give up the claim of a session opened since.
    if (this.open) this.addon.releaseSession();
    this.open = false;
  }
}

// Why a session let its emulator go, for its user.
function detachReason(error) {
  if (error.code === 'ERR_EMULATOR_GONE') return 'the emulator has closed';
  if (error.code === 'ERR_GAME_STOPPED') return 'its game has stopped';
  return `it can no longer be read: ${error.message}`;
}

const session = (options) => new Session(options);

module.exports = {
  GUEST_SIZE, MEM2_MIRRORS, MEM2_SIZE, MIRRORS, PointerError, TYPE_NAMES, guestType, locate, pointerPath, read,
  readBytes, readWatchFile: require('./watchfile').readWatchFile, resolve, session, toOffset, watchList,
};

'use strict';
// The guest machine's memory as scripts address it: guest addresses, the
// value types with their big-endian decoding, and reads of one value over an
// add-on's readProcessMemory. The add-on is an argument, so this works with
// whichever build a script has loaded and loads nothing itself.
const { hex } = require('./hex');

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

// Text of at most byteLength bytes, ending at the first NUL; each byte is
// one character (Latin-1).
function stringType(name, byteLength) {
  return Object.freeze({
    name,
    byteLength,
    decode(bytes) {
      const view = dataView(bytes);
      const all = new Uint8Array(view.buffer, view.byteOffset, Math.min(byteLength, view.byteLength));
      const end = all.indexOf(0);
      return Buffer.from(all.subarray(0, end < 0 ? all.length : end)).toString('latin1');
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

// One value at a guest address, read with addon.readProcessMemory.
function read(addon, address, type) {
  const { byteLength, decode } = guestType(type);
  return decode(addon.readProcessMemory(toOffset(address, byteLength), byteLength));
}

function readBytes(addon, address, byteLength) {
  return new Uint8Array(addon.readProcessMemory(toOffset(address, byteLength), byteLength));
}

module.exports = {
  GUEST_SIZE, MEM2_MIRRORS, MEM2_SIZE, MIRRORS, TYPE_NAMES, guestType, locate, read, readBytes, toOffset,
};

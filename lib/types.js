'use strict';
// The value types of guest memory, by name, in one table for reads, watch
// lists, the scanner and the command: their big-endian decoding, how each
// is written, the ranges a value must fit, and the scanner's codes.
const { GUEST_SIZE } = require('./memory');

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

// A number type as reads and watch lists take it (what guestType gives).
function numberType(name, byteLength, getter, text = String) {
  return Object.freeze({
    name,
    byteLength,
    decode: (bytes) => getter.call(dataView(bytes), 0),
    format: (value) => numberText(value, text),
  });
}

// A number type's row: its guest type, what the scanner checks a value
// against (an integer's range, least to most; a float's largest finite
// magnitude), and the type a candidate is watched as: its own.
function numberRow(name, byteLength, getter, { least, most, float = false, largest, text }) {
  const type = numberType(name, byteLength, getter, text);
  return Object.freeze({
    name,
    byteLength,
    integer: !float,
    float,
    least,
    most,
    largest,
    // The name of the scanner's native type for it (quellor_tracker.node's
    // SCAN_TYPES, which this module, loaded without the add-on, doesn't
    // read): each number type its own, every byte pattern "bytes".
    scanKind: name,
    reads: true,
    watchType: () => name,
    guest: type,
    decode: type.decode,
    format: type.format,
  });
}

// The bytes of a scanner's text value, one a character (Latin-1, as the
// guest's str type reads them), every one compared.
function textBytes(text) {
  if (typeof text !== 'string' || text.length === 0) throw new TypeError(`a text value must be a non-empty string: ${String(text)}`);
  if (/[^\x00-\xff]/.test(text)) throw new RangeError(`a text value holds one-byte characters only (Latin-1): ${JSON.stringify(text)}`);
  return { bytes: Uint8Array.from(Buffer.from(text, 'latin1')), mask: new Uint8Array(text.length).fill(0xFF) };
}

// A byte pattern: pairs of hex digits, ?? for any byte, spaces between
// them optional ("12 34 ?? ab").
function patternBytes(pattern) {
  if (typeof pattern !== 'string') throw new TypeError(`a byte pattern must be a string: ${String(pattern)}`);
  const compact = pattern.replace(/\s+/g, '');
  if (compact.length === 0 || compact.length % 2 !== 0 || !/^([0-9a-f]{2}|\?\?)+$/i.test(compact)) {
    throw new SyntaxError(`a byte pattern is pairs of hex digits or ?? for any byte, e.g. "12 34 ?? ab": ${JSON.stringify(pattern)}`);
  }
  const pairs = compact.match(/../g);
  if (pairs.every((pair) => pair === '??')) throw new RangeError('a byte pattern needs at least one byte that is not ??');
  return {
    bytes: Uint8Array.from(pairs, (pair) => (pair === '??' ? 0 : parseInt(pair, 16))),
    mask: Uint8Array.from(pairs, (pair) => (pair === '??' ? 0 : 0xFF)),
  };
}

// A type the scanner finds as a run of bytes as long as the value given:
// `operand` makes a value's { bytes, mask }; a candidate is shown as
// `decode` gives its bytes, and watched as a str of their length.
function patternRow(name, operand, decode) {
  return Object.freeze({
    name,
    integer: false,
    float: false,
    pattern: true,
    scanKind: 'bytes',
    reads: false,
    watchType: (byteLength) => `str:${byteLength}`,
    operand,
    decode,
    format: (value) => value,
  });
}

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

const STRING_BYTES = 32;
const F32_MAX = 3.4028234663852886e38;
const { getUint8, getUint16, getUint32, getInt8, getInt16, getInt32, getFloat32, getFloat64 } = DataView.prototype;

// Every value type, by name, in the order users are shown them: the number
// types, which reads and the scanner share; str (of at most LEN bytes, as
// str:LEN), which reads take (`reads`); text and bytes, runs of bytes the
// scanner finds. The scanner takes the types with a scanKind.
const TYPES = Object.freeze({
  u8: numberRow('u8', 1, getUint8, { least: 0, most: 0xFF }),
  u16: numberRow('u16', 2, getUint16, { least: 0, most: 0xFFFF }),
  u32: numberRow('u32', 4, getUint32, { least: 0, most: 0xFFFFFFFF }),
  s8: numberRow('s8', 1, getInt8, { least: -0x80, most: 0x7F }),
  s16: numberRow('s16', 2, getInt16, { least: -0x8000, most: 0x7FFF }),
  s32: numberRow('s32', 4, getInt32, { least: -0x80000000, most: 0x7FFFFFFF }),
  f32: numberRow('f32', 4, getFloat32, { float: true, largest: F32_MAX, text: shortestFloat32 }),
  f64: numberRow('f64', 8, getFloat64, { float: true, largest: Number.MAX_VALUE }),
  str: Object.freeze({ name: 'str', byteLength: STRING_BYTES, integer: false, float: false, reads: true }),
  text: patternRow('text', textBytes, (bytes) => Buffer.from(bytes).toString('latin1')),
  bytes: patternRow('bytes', patternBytes, (bytes) => Buffer.from(bytes).toString('hex')),
});

const namesWhere = (wanted) => Object.freeze(Object.keys(TYPES).filter((name) => wanted(TYPES[name])));
// What reads, watch lists and the command's read and watch take (str
// standing for str and str:LEN), and the scanner's.
const TYPE_NAMES = namesWhere((row) => row.reads);
const SCAN_TYPE_NAMES = namesWhere((row) => row.scanKind !== undefined);
const NUMBER_TYPE_NAMES = namesWhere((row) => row.integer || row.float);
const INTEGER_TYPE_NAMES = namesWhere((row) => row.integer);
const FLOAT_TYPE_NAMES = namesWhere((row) => row.float);

// A type by its name: u8 u16 u32 s8 s16 s32 f32 f64, str (32 bytes) or
// str:LEN; a type object is taken as it is.
function guestType(type) {
  if (typeof type === 'object' && type !== null && typeof type.decode === 'function') return type;
  if (typeof type !== 'string') throw new TypeError(`type must be a type name: ${String(type)}`);
  if (Object.hasOwn(TYPES, type) && TYPES[type].guest !== undefined) return TYPES[type].guest;
  const string = /^str(?::(\d+))?$/.exec(type);
  if (string) {
    const byteLength = string[1] === undefined ? TYPES.str.byteLength : Number(string[1]);
    if (byteLength < 1 || byteLength > GUEST_SIZE) throw new RangeError(`str length must be 1 to ${GUEST_SIZE}: ${type}`);
    return stringType(type, byteLength);
  }
  throw new RangeError(`unknown type: ${type}; the types are ${TYPE_NAMES.join(' ')}[:LEN]`);
}

// A scanner's type by its name: its row.
function scanType(name) {
  if (!SCAN_TYPE_NAMES.includes(name)) throw new RangeError(`unknown type: ${String(name)}; the types are ${SCAN_TYPE_NAMES.join(' ')}`);
  return TYPES[name];
}

module.exports = {
  FLOAT_TYPE_NAMES, INTEGER_TYPE_NAMES, NUMBER_TYPE_NAMES, SCAN_TYPE_NAMES, TYPE_NAMES, guestType, scanType,
};

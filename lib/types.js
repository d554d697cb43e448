'use strict';
// The value types of guest memory, by name, with their big-endian decoding
// and how each is written.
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

module.exports = { TYPE_NAMES, guestType };

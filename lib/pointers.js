'use strict';
// Pointer paths, and reads of one value at an address or a path. The
// reader is an argument: the add-on (main memory only, one read a value)
// or the tracker (quellor/tracker: both memories), read as readers.js
// reads either.
const { hex } = require('./hex');
const { MIRRORS } = require('./memory');
const { readerOf } = require('./readers');
const { guestType } = require('./types');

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
// guest memory, as the reader's guestLocate places it.
function stepTarget(path, index, pointer, byteLength, guestLocate) {
  const step = path.steps[index];
  const fail = (why) => {
    throw new PointerError(`${step.text} is ${hex(pointer, { digits: 8 })} (${why}) at step ${index + 1} of ${path.text}`,
      { path: path.text, step: index + 1, pointer });
  };
  if (pointer === 0) fail('null');
  // A pointer is an address the guest CPU uses: never an offset.
  if (pointer < MIRRORS.cached) fail('not a guest address');
  try {
    guestLocate(pointer);
  } catch {
    fail('not a guest address');
  }
  const target = pointer + step.offset;
  try {
    if (target < MIRRORS.cached) throw new RangeError(`not in guest memory: ${hex(target)}`);
    guestLocate(target, byteLength);
  } catch (error) {
    // Its first clause: the ranges its message goes on to give are not the point here.
    const why = error.message.split(';')[0];
    fail(step.offset === 0 ? why : `${hex(step.offset)} from it: ${why}`);
  }
  return target;
}

const U32 = guestType('u32');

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
  const source = readerOf(reader);
  let at = path.base;
  path.steps.forEach((step, index) => {
    const next = index + 1 < path.steps.length ? POINTER_BYTES : byteLength;
    let pointer;
    try {
      pointer = U32.decode(source.read(at, POINTER_BYTES));
    } catch (error) {
      throw onStep(error, path, index);
    }
    at = stepTarget(path, index, pointer, next, source.guestLocate);
  });
  return at;
}

// One value at a guest address or pointer path.
function read(reader, address, type) {
  const { byteLength, decode } = guestType(type);
  return decode(readBytes(reader, address, byteLength));
}

function readBytes(reader, address, byteLength) {
  const at = resolve(reader, address, byteLength);
  return readerOf(reader).read(at, byteLength);
}

module.exports = {
  POINTER_BYTES, PointerError, onStep, pointerPath, read, readBytes, resolve, stepTarget, toPath,
};

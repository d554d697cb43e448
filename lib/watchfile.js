'use strict';
// Watch-list files: a small JSON object of names to 'ADDR:TYPE', where ADDR
// is a guest address (decimal or 0x hex) or a pointer path, e.g.
//   { "lives": "0x80001234:u8", "hp": "[0x80004060]+0x10:s16" }
// `quellor scan`'s save writes them; `quellor watch --file` and quellor/guest
// (readWatchFile) read them back as watchList fields. Types, paths and
// addresses are checked where the list is made; here only a number too
// large to hold exactly is refused, as written.
const fs = require('node:fs');
const { outsideGuestMemory } = require('./memory');

const NUMBER = /^(0x[0-9a-f]+|\d+)$/i;

// 'ADDR:TYPE' -> { address, type }: the address a number, or a path's text.
function parseField(name, text) {
  if (typeof text !== 'string') throw new TypeError(`${name}: expected 'ADDR:TYPE', not ${JSON.stringify(text)}`);
  // An address holds no colon; a type may (str:LEN).
  const colon = text.indexOf(':');
  if (colon <= 0 || colon === text.length - 1) throw new SyntaxError(`${name}: expected 'ADDR:TYPE': ${JSON.stringify(text)}`);
  const where = text.slice(0, colon).trim();
  const type = text.slice(colon + 1).trim();
  if (!NUMBER.test(where)) return { address: where, type };
  // A number too large to hold exactly is named as written, not as the
  // nearest number held.
  const address = Number(where);
  if (!Number.isSafeInteger(address)) throw new RangeError(`${name}: ${outsideGuestMemory(where)}`);
  return { address, type };
}

function parseWatchList(text, file = 'the watch list') {
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch (error) {
    throw new SyntaxError(`${file} is not JSON: ${error.message}`);
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) {
    throw new TypeError(`${file} must be a JSON object of names to 'ADDR:TYPE'`);
  }
  const fields = Object.entries(parsed).map(([name, value]) => {
    try {
      return [name, parseField(name, value)];
    } catch (error) {
      error.message = `${file}: ${error.message}`;
      throw error;
    }
  });
  if (fields.length === 0) throw new RangeError(`${file} names no values`);
  return Object.fromEntries(fields);
}

const addressText = (address) => (typeof address === 'number'
  ? `0x${address.toString(16).toUpperCase().padStart(8, '0')}`
  : address);

// fields ({ name: { address, type } }) as the file's text.
function formatWatchList(fields) {
  const entries = Object.entries(fields).map(([name, { address, type }]) => [name, `${addressText(address)}:${type}`]);
  return `${JSON.stringify(Object.fromEntries(entries), null, 2)}\n`;
}

const readWatchFile = (file) => parseWatchList(fs.readFileSync(file, 'utf8'), file);
const writeWatchFile = (file, fields) => fs.writeFileSync(file, formatWatchList(fields));

module.exports = { formatWatchList, parseWatchList, readWatchFile, writeWatchFile };
